// Private keys: generation, PEM form, and the JOSE pieces ACME needs (the
// public JWK, its RFC 7638 thumbprint, ES256 signatures and flattened JWS).
#pragma once

#include <string>
#include <string_view>

#include "acme/openssl_ptr.hpp"
#include "common/result.hpp"

namespace lista::acme {

// The two kinds of certificate key the manager holds per host.
enum class KeyType { kEcdsaP256, kRsa2048 };

OsslPtr<EVP_PKEY> generate_key(KeyType type);

// True when `key` is of that kind: an EC key on P-256, or any RSA key.
bool key_is(const EVP_PKEY* key, KeyType type);

// PKCS #8 "PRIVATE KEY" PEM text.
std::string private_key_pem(EVP_PKEY* key);

// The public key as a JWK with only its required members in lexicographic
// order (RFC 7638 section 3.2), so the same text serves as the thumbprint
// input. EC P-256 and RSA keys.
Result<std::string, std::string> public_jwk(EVP_PKEY* key);

// base64url(SHA-256(public_jwk)).
Result<std::string, std::string> jwk_thumbprint(EVP_PKEY* key);

// ES256 signature of `data` as raw r||s, 32 bytes each (RFC 7518 section 3.4),
// not the DER form OpenSSL produces.
Result<std::string, std::string> sign_es256(EVP_PKEY* key, std::string_view data);

// A flattened JSON JWS (RFC 7515 section 7.2.2) with the protected header
// `protected_json` and `payload` (empty for POST-as-GET), signed ES256.
Result<std::string, std::string> flattened_jws(EVP_PKEY* key, std::string_view protected_json,
                                               std::string_view payload);

}  // namespace lista::acme
