/*
 * Provides the "tls" error category and the out-of-line parts of TlsSocket: construction, turning
 * an SSL_get_error code into a wait direction or an error_code, and one non-blocking handshake
 * step. wait_for is the shared decision point. It maps WANT_READ and WANT_WRITE to 0 and 1, which
 * async_io and write_now turn into readiness waits, and maps every other code to -1 with `ec` set.
 */
#include "net/tls_socket.hpp"

#include <cerrno>

// boost::system::error_category has a protected non-virtual destructor by design.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace lista::net {
namespace {

class TlsCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  // Keeps only the text after the last colon of OpenSSL's error string, or the whole string if it
  // has no colon.
  std::string message(int value) const override {
    char text[256];
    ERR_error_string_n(static_cast<unsigned long>(value), text, sizeof text);
    // "error:0A00010B:SSL routines::wrong version number" -> the reason.
    std::string s(text);
    auto colon = s.rfind(':');
    return colon == std::string::npos ? s : s.substr(colon + 1);
  }
};

}  // namespace

const boost::system::error_category& tls_category() {
  // A single function-local instance, so error_codes built from it compare equal by category.
  static const TlsCategory category;
  return category;
}

TlsSocket::TlsSocket(socket_type socket, SSL_CTX* ctx) : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
  boost::system::error_code ig;
  // OpenSSL reads the descriptor directly, so it must be non-blocking for SSL calls to return
  // WANT_READ or WANT_WRITE instead of stalling the loop. A failure here is ignored.
  if (!socket_.non_blocking()) socket_.non_blocking(true, ig);
  // If SSL_new failed, ssl_ stays null and handshake_step reports no_memory.
  if (ssl_) {
    SSL_set_fd(ssl_.get(), socket_.native_handle());
    SSL_set_accept_state(ssl_.get());
  }
}

int TlsSocket::wait_for(int ssl_error, boost::system::error_code& ec) {
  switch (ssl_error) {
    case SSL_ERROR_WANT_READ:
      return 0;
    case SSL_ERROR_WANT_WRITE:
      return 1;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      return -1;
    // Uses OpenSSL's queued error first, then errno. Callers zero errno before the call, so a
    // stale value is not picked up.
    case SSL_ERROR_SYSCALL: {
      unsigned long e = ERR_get_error();
      if (e != 0) {
        ec.assign(static_cast<int>(e), tls_category());
      } else if (errno != 0 && errno != EAGAIN) {
        ec.assign(errno, boost::system::system_category());
      } else {
        ec = boost::asio::error::eof;  // the peer closed without close_notify
      }
      return -1;
    }
    default: {
      unsigned long e = ERR_get_error();
      // With an empty queue, the SSL_get_error code itself becomes the value in the tls category.
      ec.assign(e ? static_cast<int>(e) : ssl_error, tls_category());
      return -1;
    }
  }
}

int TlsSocket::handshake_step(boost::system::error_code& ec) {
  ec.clear();
  if (!ssl_) {
    ec = boost::asio::error::no_memory;
    return -1;
  }
  clear_errors();
  errno = 0;
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) return 0;
  int err = SSL_get_error(ssl_.get(), r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_CLIENT_HELLO_CB) {
    return err;
  }
  wait_for(err, ec);
  // Guarantees that a -1 return always comes with a non-empty `ec`.
  if (!ec) ec = boost::asio::error::eof;
  return -1;
}

}  // namespace lista::net
