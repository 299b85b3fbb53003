/*
 * Builds and uses the account and certificate keys: it generates EC P-256 or RSA 2048 keys, writes
 * them as PEM, and turns a key's public half into the JWK text that also feeds the thumbprint.
 * sign_es256 converts OpenSSL's DER ECDSA signature into the fixed 64-byte form, and flattened_jws
 * joins the encoded header and payload, signs them and wraps all three parts in JSON.
 */
#include "acme/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <vector>

#include "acme/encoding.hpp"
#include "acme/json.hpp"

namespace lista::acme {
namespace {

// Reads one big-number parameter as big-endian bytes. A positive `pad` gives a fixed width (32 for
// P-256 coordinates, whose JWK members must keep leading zero bytes); 0 gives the shortest form,
// as used for RSA n and e. An empty string means failure.
std::string bn_param(const EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  OsslPtr<BIGNUM> bn(raw);
  int len = pad > 0 ? pad : BN_num_bytes(bn.get());
  std::string out(static_cast<std::size_t>(len), '\0');
  // BN_bn2binpad returns -1 when the value needs more than `len` bytes, so an oversized coordinate
  // also comes back empty.
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), len) != len) return {};
  return out;
}

}  // namespace

// Every type other than kEcdsaP256 yields an RSA 2048 key.
OsslPtr<EVP_PKEY> generate_key(KeyType type) {
  if (type == KeyType::kEcdsaP256) return OsslPtr<EVP_PKEY>(EVP_EC_gen("P-256"));
  return OsslPtr<EVP_PKEY>(EVP_RSA_gen(2048));
}

bool key_is(const EVP_PKEY* key, KeyType type) {
  if (key == nullptr) return false;
  if (type == KeyType::kRsa2048) return EVP_PKEY_is_a(key, "RSA") == 1;
  if (EVP_PKEY_is_a(key, "EC") != 1) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return false;
  }
  // OpenSSL reports the P-256 curve under the group name prime256v1.
  return std::string_view(group, len) == "prime256v1";
}

std::string private_key_pem(EVP_PKEY* key) {
  OsslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  // The data pointer belongs to the BIO, so the string copies it before the BIO is freed at
  // return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

Result<std::string, std::string> public_jwk(EVP_PKEY* key) {
  if (key_is(key, KeyType::kEcdsaP256)) {
    std::string x = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    std::string y = bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (x.empty() || y.empty()) return fail(std::string("jwk: cannot read the EC public key"));
    // Members are written by hand in the order crv, kty, x, y (and e, kty, n below), so this exact
    // text can be hashed for the thumbprint.
    return R"({"crv":"P-256","kty":"EC","x":")" + base64url(x) + R"(","y":")" + base64url(y) + "\"}";
  }
  if (key_is(key, KeyType::kRsa2048)) {
    std::string n = bn_param(key, OSSL_PKEY_PARAM_RSA_N, 0);
    std::string e = bn_param(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (n.empty() || e.empty()) return fail(std::string("jwk: cannot read the RSA public key"));
    return R"({"e":")" + base64url(e) + R"(","kty":"RSA","n":")" + base64url(n) + "\"}";
  }
  return fail(std::string("jwk: unsupported key type"));
}

Result<std::string, std::string> jwk_thumbprint(EVP_PKEY* key) {
  auto jwk = public_jwk(key);
  if (!jwk) return fail(jwk.error());
  return base64url(sha256(*jwk));
}

Result<std::string, std::string> sign_es256(EVP_PKEY* key, std::string_view data) {
  OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return fail(std::string("jws: cannot start signing"));
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  // First call with a null buffer only reports the maximum signature size.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1)
    return fail(std::string("jws: signing failed"));
  std::vector<unsigned char> der(len);
  // This call may shrink `len`, because the DER length varies with r and s; the decode below uses
  // the updated value.
  if (EVP_DigestSign(ctx.get(), der.data(), &len, in, data.size()) != 1)
    return fail(std::string("jws: signing failed"));
  const unsigned char* p = der.data();
  OsslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) return fail(std::string("jws: bad signature encoding"));
  std::string raw(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  // r and s are left-padded to 32 bytes each, giving raw[0..31] = r and raw[32..63] = s.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    return fail(std::string("jws: bad signature size"));
  return raw;
}

Result<std::string, std::string> flattened_jws(EVP_PKEY* key, std::string_view protected_json,
                                               std::string_view payload) {
  std::string prot = base64url(protected_json);
  std::string body = base64url(payload);
  // The signing input is the two base64url parts joined by a dot, exactly as they appear in the
  // JSON.
  auto sig = sign_es256(key, prot + "." + body);
  if (!sig) return fail(sig.error());
  return "{\"protected\":" + json_quote(prot) + ",\"payload\":" + json_quote(body) +
         ",\"signature\":" + json_quote(base64url(*sig)) + "}";
}

}  // namespace lista::acme
