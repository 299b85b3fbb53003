// Host names: UTS #46 lookup processing (nontransitional, STD3 rules, bidi
// and CONTEXTJ checks), the allow-list of hosts certificates are obtained
// for, and the choice of key type for a client hello. Immutable after
// construction; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "acme/keys.hpp"
#include "common/result.hpp"
#include "http/tls_hello.hpp"

namespace lista::acme {

// The ASCII (Punycode) form of `name`, lower-cased; fails with a text naming
// the host when any UTS #46 check fails.
Result<std::string, std::string> to_ascii_host(std::string_view name);

class AllowList {
 public:
  // Each name is normalised with to_ascii_host; names that fail are dropped.
  explicit AllowList(const std::vector<std::string>& hosts);

  // Passes when `host` equals one of the stored names exactly; otherwise the
  // refusal text names the host in double quotes.
  Result<Ok, std::string> check(std::string_view host) const;

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> names_;
};

// ECDSA P-256 when the hello shows the client can use it: an ECDSA signature
// scheme (when any are listed), secp256r1 (when groups are listed), and an
// ECDHE-ECDSA suite of TLS 1.2 or earlier. RSA 2048 otherwise.
KeyType choose_key_type(const http::ClientHello& hello);

}  // namespace lista::acme
