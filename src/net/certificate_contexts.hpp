// CertificateContexts: one OpenSSL context per certificate in use, made the
// first time a handshake is given that certificate and then shared by every
// handshake that gets it. Switching a connection to a ready context
// (SSL_set_SSL_CTX) skips the key check and the security checks that setting
// a certificate on each connection would repeat. Safe from any thread.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "http/tls_hello.hpp"

namespace lista::net {

class CertificateContexts {
 public:
  // `configure` gives a new context the settings every connection shares
  // (versions, modes, ALPN selection).
  explicit CertificateContexts(std::function<void(SSL_CTX*)> configure) : configure_(std::move(configure)) {}

  // The context serving `cert`, or nullptr when none can be made (the caller
  // then sets the certificate on the connection itself).
  std::shared_ptr<SSL_CTX> context_for(const std::shared_ptr<const http::CertifiedKey>& cert);

 private:
  struct Entry {
    std::weak_ptr<const http::CertifiedKey> cert;  // expired: the certificate was replaced
    std::shared_ptr<SSL_CTX> ctx;
  };

  std::function<void(SSL_CTX*)> configure_;
  std::mutex mutex_;
  std::map<const http::CertifiedKey*, Entry> entries_;  // guarded by mutex_
};

}  // namespace lista::net
