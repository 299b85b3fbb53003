// Helpers for the certificate tests: self-signed certificates with chosen
// names, keys and dates, written in the cache entry format.
#pragma once

#include <openssl/x509v3.h>

#include <chrono>
#include <string>

#include "acme/certificate.hpp"
#include "acme/keys.hpp"

namespace lista::acme::testing {

// The name goes into both the subject common name and a subjectAltName. The issuer equals the
// subject, and the certified key also signs, which makes the certificate self-signed. Serial 7 is
// the same for every certificate made here.
inline std::shared_ptr<X509> self_signed(EVP_PKEY* key, const std::string& dns_name,
                                         Clock::time_point not_before, Clock::time_point not_after) {
  OsslPtr<X509> cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the extension
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(dns_name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  time_t nb = Clock::to_time_t(not_before);
  time_t na = Clock::to_time_t(not_after);
  X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &nb);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &na);
  X509_set_pubkey(cert.get(), key);
  std::string san = "DNS:" + dns_name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert.get(), ext, -1);
  // X509_add_ext stores its own copy, so the extension built here is freed once it has been added.
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), key, EVP_sha256());
  return share(std::move(cert));
}

struct TestPair {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string pem;  // cache entry text
};

inline TestPair make_pair(KeyType type, const std::string& host, Clock::time_point not_before,
                          Clock::time_point not_after) {
  TestPair p;
  p.key = share(generate_key(type));
  p.cert = self_signed(p.key.get(), host, not_before, not_after);
  // The PEM text is rendered from the same key and certificate objects the pair holds, so it
  // matches them.
  p.pem = certified_key_pem(http::CertifiedKey{{p.cert}, p.key});
  return p;
}

inline TestPair valid_pair(KeyType type, const std::string& host) {
  auto now = Clock::now();
  // Valid since a day ago and for 89 more days: a 90-day lifetime with the current time well
  // inside it.
  return make_pair(type, host, now - std::chrono::hours(24), now + std::chrono::hours(24 * 89));
}

}  // namespace lista::acme::testing
