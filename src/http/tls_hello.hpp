// What the TLS layer tells a certificate source about one handshake, and the
// certificate it gets back. The source decides per handshake, may take its
// time (the handshake is suspended meanwhile, no thread waits) and may refuse
// with a reason that ends up in the handshake error line.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lista::http {

struct ClientHello {
  std::string server_name;                  // SNI as sent; empty when none
  std::vector<std::string> protocols;       // ALPN offers, in the client's order
  std::vector<std::uint16_t> signature_schemes;
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> cipher_suites;
  bool offers_ecdhe_ecdsa_suite = false;    // an ECDHE-ECDSA suite of TLS 1.2 or earlier
};

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// A certificate chain (leaf first) and its private key. Immutable once made.
struct CertifiedKey {
  std::vector<std::shared_ptr<X509>> chain;
  std::shared_ptr<EVP_PKEY> key;
};

using CertificateResult = Result<std::shared_ptr<const CertifiedKey>, std::string>;

class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // Called on the event loop for every handshake; must not block. Calls
  // `done` exactly once, from any thread, possibly before returning.
  virtual void certificate_for(const ClientHello& hello,
                               std::function<void(CertificateResult)> done) = 0;
};

}  // namespace lista::http
