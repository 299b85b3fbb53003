/*
 * Builds the X.509 objects the ACME flow needs from a host name. make_csr produces a DER signing
 * request whose subject CN and DNS subject-alt-name are the host, signed by the caller's key.
 * make_challenge_certificate creates a fresh P-256 key and a short-lived self-signed certificate
 * that carries the host name plus the critical ACME identifier extension holding SHA-256 of the
 * key authorization. Both share common_name and san_extension, and each one checks for failure
 * before using the result.
 */
#include "acme/x509_build.hpp"

#include <openssl/objects.h>
#include <openssl/rand.h>

#include "acme/encoding.hpp"

namespace lista::acme {
namespace {

constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// Builds a subjectAltName holding one DNS name. Ownership moves step by step: set0 hands ia5 to
// name, the push hands name to names, and each failure path frees only what has not yet moved.
OsslPtr<X509_EXTENSION> san_extension(std::string_view host) {
  OsslPtr<GENERAL_NAMES> names(GENERAL_NAMES_new());
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !name || !ia5 || ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_IA5STRING_free(ia5);
    return nullptr;
  }
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names.get(), name) == 0) {
    GENERAL_NAME_free(name);
    return nullptr;
  }
  // X509V3_EXT_i2d encodes the names into a new extension; names is freed on return either way.
  return OsslPtr<X509_EXTENSION>(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
}

OsslPtr<X509_NAME> common_name(std::string_view host) {
  OsslPtr<X509_NAME> name(X509_NAME_new());
  // The -1 position appends the entry; returns nullptr on any failure.
  if (!name || X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                          reinterpret_cast<const unsigned char*>(host.data()),
                                          static_cast<int>(host.size()), -1, 0) != 1) {
    return nullptr;
  }
  return name;
}

}  // namespace

Result<std::string, std::string> make_csr(std::string_view host, EVP_PKEY* key) {
  OsslPtr<X509_REQ> req(X509_REQ_new());
  auto name = common_name(host);
  auto san = san_extension(host);
  OsslPtr<STACK_OF(X509_EXTENSION)> exts(sk_X509_EXTENSION_new_null());
  if (!req || !name || !san || !exts) return fail(std::string("csr: out of memory"));
  if (sk_X509_EXTENSION_push(exts.get(), san.get()) == 0) return fail(std::string("csr: push"));
  // The push succeeded, so the stack's deleter now frees the extension and san must give it up.
  san.release();  // now owned by exts
  // CSR version 0 is the only defined value, meaning version 1 of the format.
  if (X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), name.get()) != 1 ||
      X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_add_extensions(req.get(), exts.get()) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return fail(std::string("csr: cannot build the signing request"));
  }
  // The first call with nullptr returns only the encoded length; the second call writes into der.
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return fail(std::string("csr: cannot encode"));
  std::string der(static_cast<std::size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

Result<http::CertifiedKey, std::string> make_challenge_certificate(std::string_view host,
                                                                   std::string_view key_authorization,
                                                                   Clock::time_point now) {
  auto key = generate_key(KeyType::kEcdsaP256);
  OsslPtr<X509> cert(X509_new());
  auto name = common_name(host);
  auto san = san_extension(host);
  if (!key || !cert || !name || !san) return fail(std::string("challenge: out of memory"));

  // The extension value is the DER OCTET STRING holding the digest
  // (RFC 8737 section 3), itself wrapped in the extension's OCTET STRING.
  std::string digest = sha256(key_authorization);
  // The two-byte DER header is fixed, so it only fits a digest of exactly 32 bytes, which SHA-256
  // always produces.
  std::string inner = std::string("\x04\x20", 2) + digest;
  OsslPtr<ASN1_OCTET_STRING> value(ASN1_OCTET_STRING_new());
  // With 1 the text is read only as a dotted number, never as an object name.
  OsslPtr<ASN1_OBJECT> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1));
  if (!value || !oid ||
      ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(inner.data()),
                            static_cast<int>(inner.size())) != 1) {
    return fail(std::string("challenge: cannot encode the identifier"));
  }
  // The 1 marks the extension critical.
  OsslPtr<X509_EXTENSION> acme_ext(X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, value.get()));

  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // Clearing the top bit keeps the 128-bit serial positive when read as a DER INTEGER.
  serial_bytes[0] &= 0x7F;
  OsslPtr<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  // Validity starts one day before `now`; notAfter is 8 days after that start, so the certificate
  // runs until 7 days past `now`.
  auto start = Clock::to_time_t(now) - 24 * 3600;
  // Version 2 means X.509 v3, which the extensions require; issuer equals subject because the
  // certificate signs itself with its own key.
  if (!acme_ext || !serial || X509_set_version(cert.get(), 2) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      !X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &start) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 8, 0, &start) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || X509_add_ext(cert.get(), san.get(), -1) != 1 ||
      X509_add_ext(cert.get(), acme_ext.get(), -1) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(std::string("challenge: cannot build the certificate"));
  }
  http::CertifiedKey ck;
  // The key and the one-entry chain move into shared ownership, so the local handles are empty
  // afterwards.
  ck.key = share(std::move(key));
  ck.chain.push_back(share(std::move(cert)));
  return ck;
}

}  // namespace lista::acme
