// Owning pointers for the OpenSSL handles the certificate code uses, each
// freed by its own function.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lista::acme {

// One deleter type serves every handle: overload resolution picks the matching free function from
// the pointer's type, so OsslPtr<T> needs no per-type deleter argument.
struct OsslDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  // pop_free frees each extension in the stack and then the stack itself, so pushed extensions
  // must not be freed elsewhere.
  void operator()(STACK_OF(X509_EXTENSION) * p) const { sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  // BIO_free_all also frees any BIOs chained after this one.
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};

template <class T>
using OsslPtr = std::unique_ptr<T, OsslDeleter>;

// Shared ownership of a key or certificate (what CertifiedKey holds).
inline std::shared_ptr<EVP_PKEY> share(OsslPtr<EVP_PKEY> p) {
  // release() hands ownership to the shared_ptr, which frees with the matching OpenSSL function
  // when the last owner goes.
  return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free);
}
inline std::shared_ptr<X509> share(OsslPtr<X509> p) { return std::shared_ptr<X509>(p.release(), X509_free); }

}  // namespace lista::acme
