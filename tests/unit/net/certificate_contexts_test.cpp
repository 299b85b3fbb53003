/*
 * Tests CertificateContexts, a cache that hands out one SSL_CTX per certified key, each built
 * through a configuration callback given at construction. Keys come from
 * acme::make_challenge_certificate, so each call yields a fresh certificate and private key for a
 * host. The tests check three things. A context is reused for the same key and carries that key's
 * leaf certificate and the callback's settings. A context is released once its key is gone.
 * Unusable keys yield null.
 */
#include "net/certificate_contexts.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "acme/x509_build.hpp"

namespace lista::net {
namespace {

// Wraps a freshly built challenge certificate in a shared pointer, since context_for takes one; a
// build error is reported with its message.
std::shared_ptr<const http::CertifiedKey> certificate(std::string_view host) {
  auto made = acme::make_challenge_certificate(host, "token.thumbprint", std::chrono::system_clock::now());
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error());
  return std::make_shared<const http::CertifiedKey>(std::move(made.value()));
}

CertificateContexts contexts() {
  // The callback sets a minimum of TLS 1.2, which the first test reads back to prove each context
  // went through it.
  return CertificateContexts([](SSL_CTX* ctx) { SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION); });
}

TEST(CertificateContexts, OneContextPerCertificateWithTheSharedSettings) {
  CertificateContexts cache = contexts();
  auto a = certificate("a.example.org");
  auto b = certificate("b.example.org");
  auto ctx_a = cache.context_for(a);
  ASSERT_NE(ctx_a, nullptr);
  EXPECT_EQ(cache.context_for(a), ctx_a) << "made once, then shared";
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx_a.get()), a->chain[0].get());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx_a.get()), TLS1_2_VERSION) << "configured like the connection's";
  auto ctx_b = cache.context_for(b);
  ASSERT_NE(ctx_b, nullptr);
  EXPECT_NE(ctx_b, ctx_a);
}

TEST(CertificateContexts, ReplacedCertificatesLeaveTheCache) {
  CertificateContexts cache = contexts();
  auto old_cert = certificate("a.example.org");
  // A weak_ptr observes the context without keeping it alive, so its expiry later shows that the
  // cache let go of it.
  std::weak_ptr<SSL_CTX> old_ctx = cache.context_for(old_cert);
  ASSERT_FALSE(old_ctx.expired());
  old_cert.reset();  // renewed: nobody serves the old one any more
  // Asking for a context for the renewed key is what is expected to drop the stale entry whose key
  // has no owner left.
  auto renewed = certificate("a.example.org");
  auto ctx = cache.context_for(renewed);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_get0_certificate(ctx.get()), renewed->chain[0].get());
  EXPECT_TRUE(old_ctx.expired()) << "the old context was dropped, not kept forever";
}

TEST(CertificateContexts, UnusableCertificatesGiveNoContext) {
  CertificateContexts cache = contexts();
  auto a = certificate("a.example.org");
  auto b = certificate("b.example.org");
  // Three broken keys: a chain whose certificate belongs to another key, a missing key and an
  // empty chain; each, like a null pointer, must give nullptr.
  http::CertifiedKey mismatched{a->chain, b->key};
  http::CertifiedKey no_key{a->chain, nullptr};
  http::CertifiedKey no_chain{{}, a->key};
  for (const auto& bad : {mismatched, no_key, no_chain}) {
    EXPECT_EQ(cache.context_for(std::make_shared<const http::CertifiedKey>(bad)), nullptr);
  }
  EXPECT_EQ(cache.context_for(nullptr), nullptr);
}

}  // namespace
}  // namespace lista::net
