// Listeners, accept loops and TLS connections (peeking for plain HTTP, the
// handshake with a certificate chosen per ClientHello, ALPN dispatch).
#include "net/server.hpp"

#include <openssl/ssl.h>
#include <sched.h>
#include <sys/resource.h>
#include <csignal>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "net/certificate_contexts.hpp"
#include "net/client_hello.hpp"
#include "net/session.hpp"
#include "net/watchdog.hpp"

namespace lista::net {
namespace {

using asio::as_tuple;
using asio::use_awaitable;

constexpr std::string_view kPlainHttpReply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The server's order of preference.
constexpr std::array<std::string_view, 3> kProtocols = {"h2", "http/1.1", "acme-tls/1"};

// What the hello callback and the connection coroutine share during one
// handshake. Lives on the connection's event loop; the certificate source's
// answer is posted back to it.
struct HandshakeState : std::enable_shared_from_this<HandshakeState> {
  explicit HandshakeState(asio::any_io_executor ex) : executor(ex), timer(ex) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  std::shared_ptr<http::CertificateSource> source;
  bool asked = false;
  bool pending = false;
  std::atomic<bool> in_call{false};
  std::thread::id caller;
  std::optional<http::CertificateResult> answer;
  std::string refusal;
  CertificateContexts* contexts = nullptr;
};

int state_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool apply_certificate(SSL* ssl, const http::CertifiedKey& cert) {
  if (cert.chain.empty() || !cert.key) return false;
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (!chain) return false;
  for (std::size_t i = 1; i < cert.chain.size(); ++i) sk_X509_push(chain, cert.chain[i].get());
  int ok = SSL_use_cert_and_key(ssl, cert.chain[0].get(), cert.key.get(), chain, 1);
  sk_X509_free(chain);  // SSL_use_cert_and_key took its own references
  return ok == 1;
}

int finish_hello(SSL* ssl, HandshakeState& st, int* alert) {
  const http::CertificateResult& r = *st.answer;
  if (r.ok() && r.value()) {
    // A context made once for this certificate, else the certificate set
    // on this connection alone.
    if (st.contexts) {
      if (auto ctx = st.contexts->context_for(r.value());
          ctx && SSL_set_SSL_CTX(ssl, ctx.get()) == ctx.get()) {
        return SSL_CLIENT_HELLO_SUCCESS;
      }
    }
    if (apply_certificate(ssl, *r.value())) return SSL_CLIENT_HELLO_SUCCESS;
  }
  st.refusal = r.ok() ? "tls: the certificate could not be used" : r.error();
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

int on_client_hello(SSL* ssl, int* alert, void*) {
  auto* st = static_cast<HandshakeState*>(SSL_get_ex_data(ssl, state_index()));
  if (!st) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (st->answer) return finish_hello(ssl, *st, alert);
  if (st->asked) return SSL_CLIENT_HELLO_RETRY;
  st->asked = true;
  http::ClientHello hello = read_client_hello(ssl);
  std::weak_ptr<HandshakeState> weak = st->weak_from_this();
  st->caller = std::this_thread::get_id();
  st->in_call = true;
  st->source->certificate_for(hello, [weak](http::CertificateResult result) {
    auto state = weak.lock();
    if (!state) return;
    if (state->in_call && state->caller == std::this_thread::get_id()) {
      state->answer = std::move(result);  // answered at once, inside the callback
      return;
    }
    asio::post(state->executor, [state, result = std::move(result)]() mutable {
      state->answer = std::move(result);
      state->timer.cancel();
    });
  });
  st->in_call = false;
  if (st->answer) return finish_hello(ssl, *st, alert);
  st->pending = true;
  return SSL_CLIENT_HELLO_RETRY;
}

int on_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
            void*) {
  for (std::string_view want : kProtocols) {
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

// What every TLS context of port 443 shares: the connection's context and
// those made per certificate, which a connection switches to mid-handshake.
void configure_tls_context(SSL_CTX* ctx) {
  // A peer that closes without close_notify has ended the connection like
  // one that sends it (HTTP frames its own messages): no alert is sent back
  // to a socket that is already gone.
  //
  // Resumption state stays in this process's session cache (TLS 1.3 tickets
  // that name a cached session, TLS 1.2 session IDs) rather than in tickets
  // sealed with a key: that key would live as long as the process, weeks, and
  // whoever read it once could open every ticket it ever sealed. A cached
  // session is forgotten when it expires or is evicted (the library's limits:
  // 20,480 sessions, two hours), and no ticket is sealed per handshake.
  // One TLS 1.3 ticket per connection rather than two: each ticket is a
  // session in that bounded cache, and a client resumes with one (an HTTP/2
  // client needs no parallel connections), so the cache serves twice as many
  // clients.
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_alpn_select_cb(ctx, on_alpn, nullptr);
  // A record's header and body in one read(), and a pipelined request with it.
  SSL_CTX_set_read_ahead(ctx, 1);
}

std::string address_text(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string text;
  if (addr.is_v6()) text.push_back('[');
  text.append(addr.to_string());
  if (addr.is_v6()) text.push_back(']');
  text.push_back(':');
  text.append(std::to_string(ep.port()));
  return text;
}

bool temporary_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool looks_like_http(std::string_view first) {
  return first == "GET /" || first == "HEAD " || first == "POST " || first == "PUT /" || first == "OPTIO";
}

}  // namespace

// Every connection holds a descriptor: the usual soft limit of 1024 would
// turn a thousand idle clients into failed accepts. Raise it to the hard one.
namespace {
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}
// The cores this process may run on (its affinity mask), so that a service
// pinned to one core runs one event loop.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions o) : options(o), workers(o.worker_threads ? o.worker_threads : 32) {
    raise_descriptor_limit();
    // OpenSSL writes to the sockets itself: a peer that went away must give
    // EPIPE, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    unsigned n = options.io_threads ? options.io_threads : usable_cpus();
    for (unsigned i = 0; i < n; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
    }
    for (auto& loop : loops) threads.emplace_back([l = loop.get()] { l->run(); });
  }
  ~Impl() {
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
    workers.join();
  }

  asio::io_context& pick() { return *loops[next++ % loops.size()]; }

  std::string serve(std::uint16_t port, bool tls, std::shared_ptr<http::Handler> handler,
                    std::shared_ptr<http::CertificateSource> certificates);
  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                    std::shared_ptr<std::promise<std::string>> failed,
                                    std::function<void(tcp::socket, const tcp::endpoint&)> on_connection);
  asio::awaitable<void> tls_connection(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<SSL_CTX> ctx,
                                       std::shared_ptr<CertificateContexts> contexts,
                                       std::shared_ptr<http::Handler> handler,
                                       std::shared_ptr<http::CertificateSource> certificates);
  asio::awaitable<void> plain_connection(tcp::socket socket, tcp::endpoint peer,
                                         std::shared_ptr<http::Handler> handler);

  ServerOptions options;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  asio::thread_pool workers;
  std::atomic<std::size_t> next{0};
};

asio::awaitable<void> Server::Impl::accept_loop(
    tcp::acceptor& acceptor, std::shared_ptr<std::promise<std::string>> failed,
    std::function<void(tcp::socket, const tcp::endpoint&)> on_connection) {
  std::chrono::milliseconds delay{0};
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::endpoint peer;  // from accept itself: no getpeername
    auto [ec, socket] = co_await acceptor.async_accept(pick(), peer, as_tuple(use_awaitable));
    if (ec) {
      if (temporary_accept_error(ec)) {
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        console::logLine("http: Accept error: accept: " + ec.message() + "; retrying in " +
                         duration_text(delay));
        pause.expires_after(delay);
        co_await pause.async_wait(as_tuple(use_awaitable));
        continue;
      }
      failed->set_value("accept: " + ec.message());
      co_return;
    }
    delay = std::chrono::milliseconds(0);
    boost::system::error_code ig;
    socket.set_option(tcp::no_delay(true), ig);
    // Every connection is served by readiness: non-blocking from the start
    // (one ioctl, which the asynchronous operations then need no more).
    socket.non_blocking(true, ig);
    on_connection(std::move(socket), peer);
  }
}

asio::awaitable<void> Server::Impl::plain_connection(tcp::socket socket, tcp::endpoint peer,
                                                     std::shared_ptr<http::Handler> handler) {
  SessionEnv env{std::move(handler), &workers, &options.limits, address_text(peer), false};
  co_await serve_http1(socket, env);
}

asio::awaitable<void> Server::Impl::tls_connection(tcp::socket socket, tcp::endpoint peer,
                                                   std::shared_ptr<SSL_CTX> ctx,
                                                   std::shared_ptr<CertificateContexts> contexts,
                                                   std::shared_ptr<http::Handler> handler,
                                                   std::shared_ptr<http::CertificateSource> certificates) {
  const Limits& limits = options.limits;
  boost::system::error_code ec;
  const std::string remote = address_text(peer);
  auto log_failure = [&](std::string_view reason) {
    console::logLine("http: TLS handshake error from " + remote + ": " + std::string(reason));
  };

  // A client that speaks plain HTTP to this port gets a plain answer.
  {
    Watchdog dog(socket.get_executor(), [&socket] {
      boost::system::error_code ig;
      socket.close(ig);
    });
    dog.arm(limits.handshake_timeout);
    // The first bytes are often there already: wait only when they are not.
    std::array<char, 5> first{};
    std::size_t n = socket.receive(asio::buffer(first), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) {
      auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
      if (wait_ec) co_return;
      n = socket.receive(asio::buffer(first), tcp::socket::message_peek, ec);
    }
    if (!ec && n >= 1 && static_cast<unsigned char>(first[0]) != 0x16) {
      asio::steady_timer step(socket.get_executor());
      for (int i = 0; i < 50 && n < first.size() && !ec; ++i) {
        step.expires_after(std::chrono::milliseconds(10));
        co_await step.async_wait(as_tuple(use_awaitable));
        n = socket.receive(asio::buffer(first), tcp::socket::message_peek, ec);
      }
      if (!ec && n == first.size() && looks_like_http({first.data(), first.size()})) {
        co_await asio::async_write(socket, asio::buffer(kPlainHttpReply), as_tuple(use_awaitable));
        log_failure("client sent an HTTP request to an HTTPS server");
        boost::system::error_code ig;
        socket.shutdown(tcp::socket::shutdown_both, ig);
        socket.close(ig);
        co_return;
      }
    }
  }

  TlsStream stream(std::move(socket), ctx.get());
  if (!stream.native_handle()) co_return;
  auto state = std::make_shared<HandshakeState>(stream.get_executor());
  state->source = std::move(certificates);
  state->contexts = contexts.get();
  SSL_set_ex_data(stream.native_handle(), state_index(), state.get());
  Watchdog dog(stream.get_executor(), [&stream] {
    boost::system::error_code ig;
    stream.lowest_layer().close(ig);
  });
  dog.arm(limits.handshake_timeout);
  for (;;) {
    boost::system::error_code hs_ec;
    int step = stream.handshake_step(hs_ec);
    if (step == 0) break;
    if (step == SSL_ERROR_WANT_READ || step == SSL_ERROR_WANT_WRITE) {
      auto [wait_ec] = co_await stream.lowest_layer().async_wait(
          step == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
          as_tuple(use_awaitable));
      if (wait_ec) {
        log_failure(wait_ec == asio::error::operation_aborted ? "tls: handshake timed out"
                                                              : wait_ec.message());
        co_return;
      }
      continue;
    }
    if (step == SSL_ERROR_WANT_CLIENT_HELLO_CB && state->pending && state->refusal.empty()) {
      state->pending = false;
      if (!state->answer) {
        dog.arm(limits.certificate_wait);
        state->timer.expires_after(limits.certificate_wait);
        co_await state->timer.async_wait(as_tuple(use_awaitable));
      }
      if (state->answer) {
        dog.arm(limits.handshake_timeout);
        continue;
      }
      log_failure("tls: timed out waiting for a certificate");
      co_return;
    }
    std::string reason = state->refusal;
    if (reason.empty()) reason = hs_ec.message();
    log_failure(reason);
    co_return;
  }
  dog.disarm();
  SSL_set_ex_data(stream.native_handle(), state_index(), nullptr);
  state.reset();

  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
  std::string_view alpn(reinterpret_cast<const char*>(proto), proto_len);
  SessionEnv env{std::move(handler), &workers, &limits, remote, true};
  if (alpn == "acme-tls/1") {
    // Only the authority's validation speaks this: the handshake was all.
    boost::system::error_code ig;
    stream.lowest_layer().close(ig);
    co_return;
  }
  if (alpn == "h2") {
    co_await serve_http2(stream, env);
  } else {
    co_await serve_http1(stream, env);
  }
}

std::string Server::Impl::serve(std::uint16_t port, bool tls, std::shared_ptr<http::Handler> handler,
                                std::shared_ptr<http::CertificateSource> certificates) {
  asio::io_context& loop = *loops[0];
  tcp::acceptor acceptor(loop);
  boost::system::error_code ec;
  const std::string where = "listen tcp :" + std::to_string(port) + ": ";
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
    if (ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available) {
      acceptor.close();
    }
  }
  if (!acceptor.is_open()) {
    ec.clear();
    acceptor.open(tcp::v4(), ec);
    if (ec) return where + "socket: " + ec.message();
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  }
  if (ec) return where + "bind: " + ec.message();
  acceptor.listen(4096, ec);
  if (ec) return where + ec.message();

  std::function<void(tcp::socket, const tcp::endpoint&)> on_connection;
  if (tls) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return where + "tls: cannot make a context";
    configure_tls_context(ctx.get());
    SSL_CTX_set_client_hello_cb(ctx.get(), on_client_hello, nullptr);
    auto contexts = std::make_shared<CertificateContexts>(configure_tls_context);
    on_connection = [this, ctx, contexts, handler, certificates](tcp::socket s, const tcp::endpoint& peer) {
      auto ex = s.get_executor();
      asio::co_spawn(ex, tls_connection(std::move(s), peer, ctx, contexts, handler, certificates),
                     asio::detached);
    };
  } else {
    on_connection = [this, handler](tcp::socket s, const tcp::endpoint& peer) {
      auto ex = s.get_executor();
      asio::co_spawn(ex, plain_connection(std::move(s), peer, handler), asio::detached);
    };
  }
  auto failed = std::make_shared<std::promise<std::string>>();
  auto result = failed->get_future();
  asio::co_spawn(loop, accept_loop(acceptor, failed, std::move(on_connection)), asio::detached);
  std::string reason = result.get();
  // The accept loop has ended; the acceptor may go now.
  std::promise<void> closed;
  asio::post(loop, [&] {
    boost::system::error_code ig;
    acceptor.close(ig);
    closed.set_value();
  });
  closed.get_future().wait();
  return reason;
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {}
Server::~Server() = default;

std::string Server::serve_tls(std::uint16_t port, std::shared_ptr<http::Handler> handler,
                              std::shared_ptr<http::CertificateSource> certificates) {
  return impl_->serve(port, true, std::move(handler), std::move(certificates));
}

std::string Server::serve_plain(std::uint16_t port, std::shared_ptr<http::Handler> handler) {
  return impl_->serve(port, false, std::move(handler), nullptr);
}

}  // namespace lista::net
