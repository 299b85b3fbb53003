// Certificates and their keys in PEM form, and the checks a certificate must
// pass before it is served: the format of the cache entries is defined here.
//
// A certificate entry is the PEM private key (PKCS #8 "PRIVATE KEY"; the
// traditional "EC PRIVATE KEY" and "RSA PRIVATE KEY" forms are read too),
// followed by the PEM certificates of the chain, leaf first. Anything between
// blocks is ignored.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "acme/keys.hpp"
#include "common/result.hpp"
#include "http/tls_hello.hpp"

namespace lista::acme {

using Clock = std::chrono::system_clock;

struct PemBlock {
  std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
  std::string text;   // the whole block, BEGIN and END lines included
};

// The PEM blocks of `text` in order; text outside blocks and blocks without
// a matching END line are skipped.
std::vector<PemBlock> split_pem(std::string_view text);

// Every "CERTIFICATE" block of `text`, in order. Fails when there is none or
// one cannot be read.
Result<std::vector<std::shared_ptr<X509>>, std::string> parse_chain(std::string_view text);

// A cache entry: the first block must be the private key, then the chain.
Result<http::CertifiedKey, std::string> parse_certified_key(std::string_view text);

// The cache entry text of `ck` (key, then chain).
std::string certified_key_pem(const http::CertifiedKey& ck);
std::string certificate_pem(X509* cert);

struct Validity {
  Clock::time_point not_before;
  Clock::time_point not_after;
};
Result<Validity, std::string> validity_of(const X509* cert);

// Passes when the leaf is valid at `now`, is valid for `host`, its public key
// matches `ck.key`, and the key is of kind `type`.
Result<Ok, std::string> check_certified_key(const http::CertifiedKey& ck, std::string_view host, KeyType type,
                                            Clock::time_point now);

}  // namespace lista::acme
