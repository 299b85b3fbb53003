/*
 * Tests the ACME cryptographic helpers with independent checks done directly in OpenSSL: JWK
 * thumbprints and EC JWK members, flattened JWS signatures, CSRs, challenge certificates and
 * base64 encodings. The helpers here rebuild keys and signatures or pull names out of
 * certificates, so each output is verified without going back through the code under test.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "acme/encoding.hpp"
#include "acme/json.hpp"
#include "acme/keys.hpp"
#include "acme/x509_build.hpp"

namespace lista::acme {
namespace {

// The RSA key of RFC 7638 section 3.1, whose thumbprint the RFC gives.
constexpr const char* kRfc7638N =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECP"
    "ebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY"
    "368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM"
    "4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";

// Builds an RSA public key from big-endian modulus and exponent bytes through an OSSL_PARAM list.
// If the import fails, the returned pointer is empty, which callers assert.
OsslPtr<EVP_PKEY> rsa_public_key(const std::string& n, const std::string& e) {
  OsslPtr<BIGNUM> bn_n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr));
  OsslPtr<BIGNUM> bn_e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr));
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return OsslPtr<EVP_PKEY>(key);
}

TEST(Jwk, ThumbprintOfRfc7638Example) {
  // Modulus and exponent are decoded from base64url text, and the thumbprint is compared with a
  // fixed expected string.
  auto key = rsa_public_key(*base64_decode(kRfc7638N), *base64_decode("AQAB"));
  ASSERT_TRUE(key);
  auto thumb = jwk_thumbprint(key.get());
  ASSERT_TRUE(thumb.ok()) << thumb.error();
  EXPECT_EQ(*thumb, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(Jwk, EcKeyHasRequiredMembersPaddedTo32Bytes) {
  // Over many keys some coordinates have leading zero bytes; all must stay 32.
  for (int i = 0; i < 20; ++i) {
    auto key = generate_key(KeyType::kEcdsaP256);
    auto jwk = public_jwk(key.get());
    ASSERT_TRUE(jwk.ok());
    auto doc = parse_json(*jwk);
    ASSERT_TRUE(doc.ok());
    // Exactly four members, listed in sorted order.
    EXPECT_EQ(doc->keys, (std::vector<std::string>{"crv", "kty", "x", "y"}));
    EXPECT_EQ(doc->str("kty"), "EC");
    // Each coordinate decodes to 32 bytes, so leading zero bytes must be kept.
    EXPECT_EQ(base64_decode(doc->str("x"))->size(), 32u);
    EXPECT_EQ(base64_decode(doc->str("y"))->size(), 32u);
  }
}

// Verifies a raw r||s ES256 signature by rebuilding the DER form.
bool verify_es256(EVP_PKEY* key, const std::string& data, const std::string& raw) {
  // The raw form is two 32-byte big-endian halves, r then s; any other length is rejected.
  if (raw.size() != 64) return false;
  OsslPtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  // set0 takes ownership of both big numbers, so they are freed together with sig.
  ECDSA_SIG_set0(sig.get(), BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr));
  unsigned char* der = nullptr;
  // EVP verification expects a DER signature, so the pair is re-encoded; i2d allocates der, which
  // is freed below.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  OsslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  int ok = EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(len),
                            reinterpret_cast<const unsigned char*>(data.data()), data.size());
  OPENSSL_free(der);
  return ok == 1;
}

TEST(Jws, FlattenedFormSignsProtectedDotPayload) {
  auto key = generate_key(KeyType::kEcdsaP256);
  const std::string header = R"({"alg":"ES256","kid":"https://ca/acct/1","nonce":"n","url":"u"})";
  // The empty payload is covered too: it is still present as a member and is signed.
  for (const std::string& payload : {std::string("{}"), std::string()}) {
    auto jws = flattened_jws(key.get(), header, payload);
    ASSERT_TRUE(jws.ok());
    auto doc = parse_json(*jws);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(*base64_decode(doc->str("protected")), header);
    EXPECT_EQ(*base64_decode(doc->str("payload")), payload);  // "" for POST-as-GET
    auto sig = base64_decode(doc->str("signature"));
    ASSERT_TRUE(sig);
    // The signature covers the encoded protected header, a dot and the encoded payload, taken as
    // text.
    EXPECT_TRUE(verify_es256(key.get(), doc->str("protected") + "." + doc->str("payload"), *sig));
    // Changing the payload part makes verification fail.
    EXPECT_FALSE(verify_es256(key.get(), doc->str("protected") + ".x", *sig));
  }
}

std::vector<std::string> dns_names(const GENERAL_NAMES* names) {
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    // Non-DNS entries are kept as a marker, so an extra name of another type still fails an
    // equality check.
    if (gn->type != GEN_DNS) {
      out.push_back("<other>");
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
  }
  return out;
}

std::string common_name(const X509_NAME* name) {
  char buf[256] = {};
  // Truncated to the buffer size; when there is no common name the result is an empty string.
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(Csr, NamesTheHostOnceAndIsSignedByTheKey) {
  // A CSR is made for each key type, parsed back from DER and verified with its own key.
  for (KeyType type : {KeyType::kEcdsaP256, KeyType::kRsa2048}) {
    auto key = generate_key(type);
    auto der = make_csr("compras.example.org", key.get());
    ASSERT_TRUE(der.ok()) << der.error();
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    OsslPtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(req);
    EXPECT_EQ(X509_REQ_verify(req.get(), key.get()), 1);
    EXPECT_EQ(common_name(X509_REQ_get_subject_name(req.get())), "compras.example.org");
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req.get());
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_NE(names, nullptr);
    // The host appears exactly once among the subject alternative names.
    EXPECT_EQ(dns_names(names), std::vector<std::string>{"compras.example.org"});
    GENERAL_NAMES_free(names);
    // The extension stack returned by OpenSSL is owned here and freed with its entries.
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    // Another key does not verify it.
    auto other = generate_key(type);
    EXPECT_NE(X509_REQ_verify(req.get(), other.get()), 1);
  }
}

TEST(ChallengeCertificate, CarriesOneNameAndCriticalAcmeIdentifier) {
  const std::string key_auth = "tok.thumbprint";
  auto ck = make_challenge_certificate("compras.example.org", key_auth, Clock::now());
  ASSERT_TRUE(ck.ok()) << ck.error();
  // The chain holds a single certificate.
  ASSERT_EQ(ck->chain.size(), 1u);
  X509* cert = ck->chain[0].get();
  EXPECT_EQ(X509_check_private_key(cert, ck->key.get()), 1);
  // The validity period covers the current time.
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
  EXPECT_GE(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(dns_names(names), std::vector<std::string>{"compras.example.org"});
  GENERAL_NAMES_free(names);

  // The extension is looked up by its numeric OID and must be marked critical.
  OsslPtr<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  int idx = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  ASSERT_GE(idx, 0);
  X509_EXTENSION* ext = X509_get_ext(cert, idx);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                    static_cast<std::size_t>(ASN1_STRING_length(data)));
  // The extension value is a fixed two-byte prefix followed by the SHA-256 digest of the key
  // authorization.
  EXPECT_EQ(value, std::string("\x04\x20", 2) + sha256(key_auth));
}

TEST(Encoding, Base64Url) {
  // The same two bytes encode with '-', '_' and no padding in the url alphabet, and with '+', '/'
  // and '=' padding in the standard one.
  EXPECT_EQ(base64url(std::string("\xfb\xff", 2)), "-_8");
  EXPECT_EQ(base64(std::string("\xfb\xff", 2)), "+/8=");
  // Decoding accepts the url alphabet without padding.
  EXPECT_EQ(*base64_decode("-_8"), std::string("\xfb\xff", 2));
  // A character outside both alphabets makes decoding fail.
  EXPECT_FALSE(base64_decode("ab*c"));
}

}  // namespace
}  // namespace lista::acme
