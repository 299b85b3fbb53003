// HTTP/1.1 sessions (keep-alive, pipelining, chunked and Expect handling),
// over TLS on port 443 and over plain TCP on port 80.
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <exception>
#include <span>
#include <type_traits>
#include <vector>

#include "http/framing.hpp"
#include "net/session.hpp"
#include "net/watchdog.hpp"

namespace lista::net {
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::as_tuple;
using asio::use_awaitable;

void serve_now(const SessionEnv& env, http::Reply& reply, const http::Request& request) {
  try {
    env.handler->serve(reply, request);
  } catch (const std::exception&) {
    reply = http::Reply{};
    http::error_reply(reply, 500, "500 Internal Server Error");
  }
}

asio::awaitable<void> run_handler(const SessionEnv& env, http::Reply& reply, const http::Request& request) {
  if (!env.handler->may_block(request)) {
    serve_now(env, reply, request);
    co_return;
  }
  co_await run_on_workers(env, reply, request);
}

asio::awaitable<void> run_on_workers(const SessionEnv& env, http::Reply& reply, const http::Request& request) {
  co_await asio::co_spawn(
      *env.workers,
      [&]() -> asio::awaitable<void> {
        serve_now(env, reply, request);
        co_return;
      },
      use_awaitable);
}

namespace {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr std::size_t kCoalesce = 16 * 1024;  // bodies copied next to the head

// A malformed request (as opposed to a connection that ended).
bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Up to four pieces of one reply, written in order.
class Pieces {
 public:
  explicit Pieces(asio::const_buffer first) { push(first); }
  void push(asio::const_buffer b) { bufs_[count_++] = b; }
  void set_first(asio::const_buffer b) { bufs_[0] = b; }
  std::span<asio::const_buffer> view() { return {bufs_.data(), count_}; }

 private:
  std::array<asio::const_buffer, 4> bufs_{};
  std::size_t count_ = 0;
};

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, Watchdog& dog, std::span<const asio::const_buffer> bufs,
                                const Limits& limits) {
  dog.arm(limits.write_timeout);
  bool ok = true;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // TLS writes one piece at a time anyway: no composed write around it.
    for (asio::const_buffer b : bufs) {
      while (ok && b.size() > 0) {
        auto [ec, n] = co_await stream.async_write_some(b, as_tuple(use_awaitable));
        ok = !ec;
        b += n;
      }
    }
  } else {
    auto [ec, n] = co_await asio::async_write(stream, bufs, as_tuple(use_awaitable));
    ok = !ec;
  }
  dog.disarm();
  co_return ok;
}

// Writes what the socket takes at once, consuming the pieces written, so
// that most replies go out without suspending the session. Only TLS sockets
// never block; a plain socket leaves it all to write_all. False when a write
// failed.
template <class Stream>
bool write_now(Stream& stream, std::span<asio::const_buffer> bufs) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    for (auto& b : bufs) {
      while (b.size() > 0) {
        boost::system::error_code ec;
        const std::size_t n = stream.write_now(b.data(), b.size(), ec);
        if (ec == asio::error::would_block) return true;
        if (ec) return false;
        b += n;
      }
    }
  }
  return true;
}

std::span<const asio::const_buffer> unwritten(std::span<asio::const_buffer> bufs) {
  std::size_t i = 0;
  while (i < bufs.size() && bufs[i].size() == 0) ++i;
  return bufs.subspan(i);
}

template <class Stream>
asio::awaitable<bool> write_text(Stream& stream, Watchdog& dog, std::string_view text, const Limits& limits) {
  const asio::const_buffer buf = asio::buffer(text.data(), text.size());
  co_return co_await write_all(stream, dog, {&buf, 1}, limits);
}

// Where the sending of a file body stands: the part, and the bytes of its
// range already taken.
struct FileCursor {
  std::size_t part = 0;
  std::int64_t taken = 0;
  bool literal_taken = false;
};

// Appends the next stretch of a file body (literal parts and file ranges) to
// `out`, until it holds kFileChunk bytes or the body ends: small files go
// out in one write with their head. -1: the file shrank or failed, so the
// reply cannot be completed; 0: more to come; 1: the rest of the body is in.
int fill_file_body(std::string& out, const http::FileBody& body, FileCursor& cur) {
  while (cur.part < body.parts.size()) {
    const auto& part = body.parts[cur.part];
    if (!cur.literal_taken) {
      out.append(part.literal);
      cur.literal_taken = true;
    }
    while (cur.taken < part.length) {
      if (out.size() >= kFileChunk) return 0;
      const std::size_t room = kFileChunk - out.size();
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::int64_t>(part.length - cur.taken, static_cast<std::int64_t>(room)));
      const std::size_t at = out.size();
      out.resize(at + want);
      const ssize_t got = ::pread(body.file->get(), out.data() + at, want, part.offset + cur.taken);
      if (got <= 0) return -1;
      out.resize(at + static_cast<std::size_t>(got));
      cur.taken += got;
    }
    ++cur.part;
    cur.taken = 0;
    cur.literal_taken = false;
  }
  return 1;
}

// Half-closes, then reads and drops what the client still sends for a
// moment, so that it sees the reply rather than a reset.
template <class Stream>
asio::awaitable<void> lingering_close(Stream& stream, Watchdog& dog) {
  auto& sock = beast::get_lowest_layer(stream);
  boost::system::error_code ig;
  sock.shutdown(tcp::socket::shutdown_send, ig);
  std::array<char, 4096> sink;
  std::size_t total = 0;
  dog.arm(std::chrono::seconds(2));
  while (total < 256 * 1024) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
    if (ec) break;
    total += n;
  }
  dog.disarm();
  sock.close(ig);
}

// Reading a request into Beast's parser without Beast's composed reads:
// parse what is buffered, read only when the parser needs more.
using Parser = bhttp::request_parser<bhttp::string_body>;
enum class Parsed { progress, need_read, failed };

Parsed parse_buffered(Parser& parser, beast::flat_buffer& buffer, boost::system::error_code& ec) {
  if (buffer.size() == 0) return Parsed::need_read;
  const std::size_t used = parser.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == bhttp::error::need_more) {
    ec.clear();
    return Parsed::need_read;
  }
  return ec ? Parsed::failed : Parsed::progress;
}

// Starts small (an idle connection waiting for its first request holds
// 512 bytes) and grows with the buffer, up to 64 KiB a read.
asio::mutable_buffer prepare_read(beast::flat_buffer& buffer) {
  return buffer.prepare(beast::read_size(buffer, 64 * 1024));
}

// Takes in the result of one read; false (with `ec` set) when the request
// cannot go on: end of stream before a request (end_of_stream), inside one
// (partial_message), or a socket error.
bool absorb_read(Parser& parser, beast::flat_buffer& buffer, const boost::system::error_code& read_ec,
                 std::size_t n, boost::system::error_code& ec) {
  buffer.commit(n);
  if (read_ec == asio::error::eof) {
    if (parser.got_some()) {
      parser.put_eof(ec);
      if (!ec && parser.is_done()) return true;
      if (!ec) ec = bhttp::error::partial_message;
    } else {
      ec = bhttp::error::end_of_stream;
    }
    return false;
  }
  if (read_ec) {
    ec = read_ec;
    return false;
  }
  return true;
}

template <class Stream>
http::Request make_request(const bhttp::request_parser<bhttp::string_body>& parser, const SessionEnv& env) {
  const auto& msg = parser.get();
  http::Request req;
  req.method = std::string(msg.method_string());
  req.set_target(std::string(msg.target()));
  req.version = static_cast<int>(msg.version());
  for (const auto& field : msg) req.headers.add(field.name_string(), field.value());
  if (const std::string* host = req.headers.find("Host")) req.host = *host;
  req.remote_address = env.remote_address;
  req.tls = env.tls;
  return req;
}

template <class Stream>
asio::awaitable<void> http1_loop(Stream& stream, const SessionEnv& env) {
  const Limits& limits = *env.limits;
  beast::flat_buffer buffer;
  Watchdog dog(stream.get_executor(), [&stream] {
    boost::system::error_code ig;
    beast::get_lowest_layer(stream).close(ig);
  });
  bool first = true;
  std::string head;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    parser.body_limit(boost::none);  // the body limit is ours, below
    if constexpr (requires { stream.wait_before_next_read(); }) {
      if (!first && buffer.size() == 0) stream.wait_before_next_read();
    }
    boost::system::error_code ec;
    while (!parser.is_header_done()) {
      const Parsed step = parse_buffered(parser, buffer, ec);
      if (step == Parsed::failed) break;
      if (step == Parsed::progress) continue;
      dog.arm(first ? limits.head_timeout : limits.idle_timeout);
      auto [read_ec, n] = co_await stream.async_read_some(prepare_read(buffer), as_tuple(use_awaitable));
      dog.disarm();
      if (!absorb_read(parser, buffer, read_ec, n, ec)) break;
    }
    first = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_text(stream, dog, kHeadTooLarge, limits);
        co_await lingering_close(stream, dog);
      } else if (is_parse_error(ec)) {
        co_await write_text(stream, dog, kBadRequest, limits);
        co_await lingering_close(stream, dog);
      }
      co_return;
    }
    http::Request req = make_request<Stream>(parser, env);
    bool close_after = !parser.keep_alive();
    const std::string* expect = req.headers.find("Expect");
    http::Reply reply;
    bool answered = false;
    if (expect && !http::iequals(*expect, "100-continue")) {
      http::error_reply(reply, 417, "417 Expectation Failed");
      close_after = true;
      answered = true;
    } else if (!parser.is_done()) {
      auto length = parser.content_length();
      if (length && *length > limits.max_body_bytes) {
        req.body_too_large = true;
        close_after = true;
      } else {
        if (expect && req.version >= 11 && !co_await write_text(stream, dog, kContinue, limits)) co_return;
        while (!parser.is_done()) {
          boost::system::error_code ec2;
          const Parsed step = parse_buffered(parser, buffer, ec2);
          if (step == Parsed::need_read) {
            dog.arm(limits.head_timeout);
            auto [read_ec, n] = co_await stream.async_read_some(prepare_read(buffer), as_tuple(use_awaitable));
            dog.disarm();
            absorb_read(parser, buffer, read_ec, n, ec2);
          }
          if (ec2) {
            if (is_parse_error(ec2)) {
              co_await write_text(stream, dog, kBadRequest, limits);
              co_await lingering_close(stream, dog);
            }
            co_return;
          }
          if (parser.get().body().size() > limits.max_body_bytes) {
            req.body_too_large = true;
            close_after = true;
            break;
          }
        }
        if (!req.body_too_large) req.body = std::move(parser.get().body());
      }
    }
    if (!answered) {
      if (env.handler->may_block(req)) {
        co_await run_on_workers(env, reply, req);
      } else {
        serve_now(env, reply, req);
      }
    }

    http::Framing framing = http::finalize_reply(reply, req, http::kHttp1ReplyBuffer, false);
    const bool delimited = !framing.send_body || framing.chunked || reply.headers().contains("Content-Length");
    if (!delimited) close_after = true;  // HTTP/1.0 without a length: the close ends the body
    if (close_after) {
      reply.headers().set("Connection", "close");
    } else if (req.version < 11) {
      reply.headers().set("Connection", "keep-alive");
    }
    head.clear();
    http::append_http1_head(head, reply);
    bool ok = true;
    const auto& file = reply.file_body();
    if (framing.send_body && file) {
      head.reserve(head.size() + static_cast<std::size_t>(std::min<std::int64_t>(file->size(), kFileChunk)));
      FileCursor cursor;
      for (;;) {
        const int filled = fill_file_body(head, *file, cursor);
        if (filled < 0) {
          ok = false;
          break;
        }
        asio::const_buffer piece = asio::buffer(head);
        ok = write_now(stream, {&piece, 1});
        if (ok && piece.size() > 0) ok = co_await write_all(stream, dog, {&piece, 1}, limits);
        head.clear();
        if (!ok || filled == 1) break;
      }
    } else {
      Pieces bufs(asio::buffer(head));
      std::string prefix;
      const std::string& body = reply.body();
      if (framing.send_body && !framing.chunked && body.size() <= kCoalesce) {
        head.append(body);  // one write, one TLS record
        bufs.set_first(asio::buffer(head));
      } else if (framing.send_body && !body.empty()) {
        if (framing.chunked) {
          char hex[32];
          int len = std::snprintf(hex, sizeof hex, "%zx\r\n", body.size());
          prefix.assign(hex, static_cast<std::size_t>(len));
          bufs.push(asio::buffer(prefix));
        }
        bufs.push(asio::buffer(body));
        if (framing.chunked) bufs.push(asio::buffer("\r\n0\r\n\r\n", 7));
      } else if (framing.send_body && framing.chunked) {
        bufs.push(asio::buffer("0\r\n\r\n", 5));
      }
      ok = write_now(stream, bufs.view());
      if (ok && !unwritten(bufs.view()).empty()) ok = co_await write_all(stream, dog, unwritten(bufs.view()), limits);
    }
    if (!ok) co_return;
    if (close_after) {
      co_await lingering_close(stream, dog);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serve_http1(TlsStream& stream, const SessionEnv& env) { return http1_loop(stream, env); }
asio::awaitable<void> serve_http1(tcp::socket& socket, const SessionEnv& env) { return http1_loop(socket, env); }

}  // namespace lista::net
