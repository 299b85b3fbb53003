// The two X.509 objects the client makes itself: the certificate signing
// request sent at finalization, and the self-signed TLS-ALPN-01 challenge
// certificate (RFC 8737 section 3).
#pragma once

#include <string>
#include <string_view>

#include "acme/certificate.hpp"
#include "common/result.hpp"

namespace lista::acme {

// DER CSR with subject CN=host and host as the only DNS subjectAltName,
// signed (SHA-256) with `key`.
Result<std::string, std::string> make_csr(std::string_view host, EVP_PKEY* key);

// A certificate for `host` alone (one dNSName) carrying the critical
// id-pe-acmeIdentifier extension with SHA-256(key_authorization), with a
// fresh P-256 key, valid from one day before `now` for seven days.
Result<http::CertifiedKey, std::string> make_challenge_certificate(std::string_view host,
                                                                   std::string_view key_authorization,
                                                                   Clock::time_point now);

}  // namespace lista::acme
