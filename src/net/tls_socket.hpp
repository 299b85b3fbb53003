// TlsSocket: TLS directly on a non-blocking TCP socket (OpenSSL reads and
// writes the descriptor itself), driven by the event loop's readiness waits.
// Unlike a memory-BIO stream it keeps no buffers of its own, so an idle
// connection costs only OpenSSL's state (its buffers are released while idle).
// An AsyncReadStream and AsyncWriteStream for Beast and Asio. Lives on one
// event loop; one read and one write may be outstanding at the same time.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <memory>
#include <string>

namespace lista::net {

// Errors of the TLS layer, with OpenSSL's reason as the message.
const boost::system::error_category& tls_category();

class TlsSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type;

  TlsSocket(socket_type socket, SSL_CTX* ctx);
  TlsSocket(TlsSocket&&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  socket_type& lowest_layer() { return socket_; }
  SSL* native_handle() { return ssl_.get(); }

  // One step of the server handshake: 0 when done, SSL_ERROR_WANT_READ or
  // SSL_ERROR_WANT_WRITE to wait for the socket, SSL_ERROR_WANT_CLIENT_HELLO_CB
  // when the hello callback suspended it, -1 with `ec` set on failure.
  int handshake_step(boost::system::error_code& ec);

  // One SSL_write without waiting: the bytes written, or 0 with `ec` set to
  // would_block when the socket is full (then retry with the same bytes,
  // as OpenSSL requires) or to the failure.
  std::size_t write_now(const void* data, std::size_t n, boost::system::error_code& ec) {
    ec.clear();
    if (n == 0) return 0;
    clear_errors();
    errno = 0;
    std::size_t done = 0;
    const int r = SSL_write_ex(ssl_.get(), data, n, &done);
    if (r == 1) return done;
    if (wait_for(SSL_get_error(ssl_.get(), r), ec) >= 0) ec = boost::asio::error::would_block;
    return 0;
  }

  // The next read starts by waiting for the socket rather than by trying it:
  // for a client that sends a request and waits for the answer, the attempt
  // right after the answer would only find the socket empty. Ignored when
  // OpenSSL holds unread bytes.
  void wait_before_next_read() { wait_first_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const bool wait_first = wait_first_ && SSL_has_pending(ssl_.get()) == 0;
    wait_first_ = false;
    return async_io(
        first(buffers), wait_first,
        [](SSL* ssl, void* data, std::size_t n, std::size_t* done) {
          return SSL_read_ex(ssl, data, n, done);
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return async_io(
        first(buffers), false,
        [](SSL* ssl, const void* data, std::size_t n, std::size_t* done) {
          return SSL_write_ex(ssl, data, n, done);
        },
        std::forward<Token>(token));
  }

 private:
  // One SSL_read_ex or SSL_write_ex, waiting for the socket as OpenSSL asks.
  template <class Buffer, class Io, class Token>
  auto async_io(Buffer buf, bool wait_first, Io io, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        [this, buf, io, wait_first, waiting = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (waiting && ec) return self.complete(ec, 0);
          if (buf.size() == 0) return self.complete({}, 0);
          if (wait_first && !waiting) {
            waiting = true;
            return socket_.async_wait(socket_type::wait_read, std::move(self));
          }
          std::size_t done = 0;
          clear_errors();
          errno = 0;
          const int r = io(ssl_.get(), buf.data(), buf.size(), &done);
          if (r == 1) return self.complete({}, done);
          int wait = wait_for(SSL_get_error(ssl_.get(), r), ec);
          if (wait < 0) return self.complete(ec, 0);
          waiting = true;
          socket_.async_wait(wait == 0 ? socket_type::wait_read : socket_type::wait_write, std::move(self));
        },
        token, socket_);
  }

  // SSL_get_error reads the thread's error queue: it must start empty.
  // Peeking first is much cheaper than clearing an empty queue.
  static void clear_errors() {
    if (ERR_peek_error() != 0) ERR_clear_error();
  }

  // The library forgets the session of a connection freed without a
  // close_notify having been sent. Connections here end without one (the
  // peer's close, HTTP's own framing, a deadline), and that is no reason to
  // refuse resuming the session: it stays in the cache until it expires.
  // A fatal alert, sent or received, still removes it at the time.
  struct SslDeleter {
    void operator()(SSL* s) const {
      SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
      SSL_free(s);
    }
  };

  template <class Buffers>
  static auto first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() != 0) return *it;
    }
    return *boost::asio::buffer_sequence_begin(buffers);
  }

  // 0: wait readable, 1: wait writable, -1: failed with `ec` set.
  static int wait_for(int ssl_error, boost::system::error_code& ec);

  socket_type socket_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  bool wait_first_ = false;
};

}  // namespace lista::net
