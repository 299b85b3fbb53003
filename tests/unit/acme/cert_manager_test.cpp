/*
 * Tests CertManager through its asynchronous certificate_for callback. Most cases use FakeIssuer,
 * which records each issue request and can hold it or fail it. Cases that must show no authority
 * is contacted use the real client aimed at a closed local port instead. ask turns the callback
 * into a future and reports whether the answer came before certificate_for returned, which
 * separates answers from memory or refusals from answers that needed work. Cache entries are
 * prepared and inspected through a separate DirCache on the same directory.
 */
#include "acme/cert_manager.hpp"
#include "acme/x509_build.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>

#include "temp_dir.hpp"
#include "test_certs.hpp"

namespace lista::acme {
namespace {

using namespace std::chrono_literals;
using testing::list_dir;
using testing::TempDir;

constexpr const char* kHost = "compras.example.org";
// Nothing listens there: any attempt to reach the authority fails.
constexpr const char* kUnreachable = "https://127.0.0.1:9/dir";

// Builds a minimal ClientHello for the name. With ecdsa false it offers no ECDHE-ECDSA suite,
// which the tests use to select the RSA pair.
http::ClientHello hello_for(const std::string& name, bool ecdsa = true) {
  http::ClientHello h;
  h.server_name = name;
  h.protocols = {"h2", "http/1.1"};
  h.signature_schemes = {0x0403, 0x0804};
  h.supported_groups = {29, 23};
  h.offers_ecdhe_ecdsa_suite = ecdsa;
  return h;
}

struct Answer {
  http::CertificateResult result;
  bool immediate;  // `done` ran before certificate_for returned
};

Answer ask(CertManager& m, const http::ClientHello& hello) {
  // The promise is shared with the callback, so it stays alive whichever side finishes last.
  auto promise = std::make_shared<std::promise<http::CertificateResult>>();
  auto future = promise->get_future();
  m.certificate_for(hello, [promise](http::CertificateResult r) { promise->set_value(std::move(r)); });
  // Checked without waiting, right after certificate_for returns; ready here is taken to mean done
  // ran before the return.
  bool immediate = future.wait_for(0s) == std::future_status::ready;
  // The 20-second cap turns a lost callback into a failed result instead of a hung test.
  if (future.wait_for(20s) != std::future_status::ready) {
    return {fail(std::string("test: no answer in time")), false};
  }
  return {future.get(), immediate};
}

// An authority stand-in: signs a certificate for the requested key, or fails;
// can hold each attempt until released.
class FakeIssuer : public Issuer {
 public:
  // Records the call, its challenge types and its key, then wakes wait_calls before possibly
  // blocking on hold, so a test can see an attempt has started while it is still held.
  IssueOutcome issue(const IssueRequest& req) override {
    std::unique_lock lock(mu);
    ++calls;
    last_types = req.challenge_types;
    keys.push_back(req.key);
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
    // Both outcomes carry a cleanup callback that counts its runs; the tests expect one run per
    // attempt.
    if (!error.empty()) return {fail(error), [this] { ++cleanups; }};
    auto now = Clock::now();
    // Signed for the requested key and host, valid from an hour ago until lifetime from now.
    auto cert = testing::self_signed(req.key.get(), req.host, now - 1h, now + lifetime);
    return {std::vector<std::shared_ptr<X509>>{cert}, [this] { ++cleanups; }};
  }
  void wait_calls(int n) {
    std::unique_lock lock(mu);
    // Gives up after ten seconds without failing; callers check calls themselves.
    cv.wait_for(lock, 10s, [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::atomic<int> cleanups{0};
  // While true, every issue call blocks until release.
  bool hold = false;
  std::string error;
  Clock::duration lifetime = 24h * 90;
  std::vector<std::string> last_types;
  std::vector<std::shared_ptr<EVP_PKEY>> keys;
};

struct Fixture {
  TempDir tmp;
  std::shared_ptr<FakeIssuer> issuer = std::make_shared<FakeIssuer>();

  CertManagerSettings settings(bool fake = true) const {
    CertManagerSettings s;
    // Mixed case, so the tests also cover name normalization against the allow-list.
    s.hosts = {"Compras.Example.ORG"};
    s.cache_dir = tmp.str("certs");
    s.directory_url = kUnreachable;
    s.accept_terms = true;
    // Without the fake issuer the manager uses the real client with kUnreachable, so any issuance
    // attempt fails.
    if (fake) s.issuer = issuer;
    return s;
  }
  void store(const std::string& entry, const std::string& text) const {
    ASSERT_TRUE(DirCache(tmp.str("certs")).put(entry, text).ok());
  }
};

// The leaf is the first certificate of the chain; valid only on an ok result.
X509* leaf(const http::CertificateResult& r) { return r.value()->chain.front().get(); }

TEST(CertManager, RefusalsTouchNoFileAndNoAuthority) {
  Fixture f;
  CertManager m(f.settings());
  struct Row {
    const char* sni;
    const char* must_mention;
  } rows[] = {
      {"", "server name"},
      {"localhost", "\"localhost\""},
      {"localhost.", "\"localhost.\""},
      {".compras.", "\".compras.\""},
      {"otro.example.org", "\"otro.example.org\""},
      {"exa_mple.com", "\"exa_mple.com\""},
  };
  for (const auto& row : rows) {
    Answer a = ask(m, hello_for(row.sni));
    ASSERT_FALSE(a.result.ok()) << row.sni;
    // Refusals are answered before certificate_for returns.
    EXPECT_TRUE(a.immediate) << row.sni;
    EXPECT_NE(a.result.error().find(row.must_mention), std::string::npos) << a.result.error();
  }
  // A refused name never causes the cache directory to be created.
  EXPECT_FALSE(std::filesystem::exists(f.tmp.path() / "certs"));
  EXPECT_EQ(f.issuer->calls, 0);
}

TEST(CertManager, CachedCertificateServedWithoutAuthority) {
  Fixture f;
  auto ec = testing::valid_pair(KeyType::kEcdsaP256, kHost);
  auto rsa = testing::valid_pair(KeyType::kRsa2048, kHost);
  f.store(kHost, ec.pem);
  // The RSA pair lives under the host name plus "+rsa"; the plain name holds the ECDSA pair.
  f.store(std::string(kHost) + "+rsa", rsa.pem);
  CertManager m(f.settings(/*fake=*/false));  // the real client, pointed nowhere

  Answer first = ask(m, hello_for(kHost));
  ASSERT_TRUE(first.result.ok()) << first.result.error();
  EXPECT_EQ(X509_cmp(leaf(first.result), ec.cert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(first.result.value()->key.get(), ec.key.get()), 1);

  // Upper case and a trailing dot name the same pair, now held in memory.
  Answer again = ask(m, hello_for("COMPRAS.example.org."));
  ASSERT_TRUE(again.result.ok());
  EXPECT_TRUE(again.immediate);
  // The same shared pair object is returned, not a fresh load of it.
  EXPECT_EQ(again.result.value(), first.result.value());

  // A hello without an ECDSA suite selects the RSA entry.
  Answer r = ask(m, hello_for(kHost, /*ecdsa=*/false));
  ASSERT_TRUE(r.result.ok()) << r.result.error();
  EXPECT_EQ(X509_cmp(leaf(r.result), rsa.cert.get()), 0);
}

TEST(CertManager, UnusableCacheEntriesAreNotServed) {
  auto now = Clock::now();
  auto expired = testing::make_pair(KeyType::kEcdsaP256, kHost, now - 48h, now - 1h);
  auto other_name = testing::valid_pair(KeyType::kEcdsaP256, "otro.example.org");
  auto rsa_in_ec_slot = testing::valid_pair(KeyType::kRsa2048, kHost);
  auto mismatched = testing::valid_pair(KeyType::kEcdsaP256, kHost);
  auto another_key = share(generate_key(KeyType::kEcdsaP256));
  std::string wrong_key = private_key_pem(another_key.get()) + certificate_pem(mismatched.cert.get());
  // Covers an expired pair, a certificate for another name, an RSA key in the ECDSA slot, a key
  // that does not match its certificate, and unparseable text. Each runs with a fresh directory
  // and manager.
  for (const std::string& text :
       {expired.pem, other_name.pem, rsa_in_ec_slot.pem, wrong_key, std::string("garbage")}) {
    Fixture f;
    f.store(kHost, text);
    // The real client cannot reach any authority, so an unusable entry ends in failure rather than
    // a new certificate.
    CertManager m(f.settings(/*fake=*/false));
    Answer a = ask(m, hello_for(kHost));
    ASSERT_FALSE(a.result.ok());
    EXPECT_NE(a.result.error().find("\"compras.example.org\""), std::string::npos);
    // The failed pair is refused at once afterwards, with the same reason.
    Answer b = ask(m, hello_for(kHost));
    ASSERT_FALSE(b.result.ok());
    EXPECT_TRUE(b.immediate);
    EXPECT_EQ(b.result.error(), a.result.error());
  }
}

TEST(CertManager, ConcurrentHandshakesShareOneAttempt) {
  Fixture f;
  // The first attempt is held inside issue so the second handshake arrives while it is still in
  // progress.
  f.issuer->hold = true;
  CertManager m(f.settings());
  auto first = std::async(std::launch::async, [&] { return ask(m, hello_for(kHost)); });
  f.issuer->wait_calls(1);
  auto second = std::async(std::launch::async, [&] { return ask(m, hello_for(kHost)); });
  // Gives the second ask time to join the pending attempt before release.
  std::this_thread::sleep_for(100ms);
  f.issuer->release();
  Answer a = first.get(), b = second.get();
  ASSERT_TRUE(a.result.ok()) << a.result.error();
  ASSERT_TRUE(b.result.ok()) << b.result.error();
  EXPECT_EQ(a.result.value(), b.result.value());
  // A single issue call served both handshakes with the same pair.
  EXPECT_EQ(f.issuer->calls, 1);
  // Only tls-alpn-01 is offered when no challenge handler has been requested.
  EXPECT_EQ(f.issuer->last_types, std::vector<std::string>{"tls-alpn-01"});

  // Written to the cache in the entry format, with the key it was issued for.
  auto stored = DirCache(f.tmp.str("certs")).get(kHost);
  ASSERT_TRUE(stored.ok());
  auto ck = parse_certified_key(*stored);
  ASSERT_TRUE(ck.ok()) << ck.error();
  EXPECT_EQ(X509_cmp(ck->chain.front().get(), leaf(a.result)), 0);
  EXPECT_EQ(EVP_PKEY_eq(ck->key.get(), a.result.value()->key.get()), 1);
  // The key type follows the hello, which offered an ECDSA suite.
  EXPECT_TRUE(key_is(ck->key.get(), KeyType::kEcdsaP256));
  // Cleanup may run after the answers are delivered, so it is polled for up to a second.
  for (int i = 0; i < 100 && f.issuer->cleanups == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.issuer->cleanups, 1);
}

TEST(CertManager, FailedAttemptIsHeldAndNotRetriedAtOnce) {
  Fixture f;
  f.issuer->error = "acme: validation failed";
  CertManager m(f.settings());
  Answer a = ask(m, hello_for(kHost));
  ASSERT_FALSE(a.result.ok());
  EXPECT_NE(a.result.error().find("validation failed"), std::string::npos);
  Answer b = ask(m, hello_for(kHost));
  EXPECT_FALSE(b.result.ok());
  // The held failure is returned at once without calling the issuer again.
  EXPECT_TRUE(b.immediate);
  EXPECT_EQ(f.issuer->calls, 1);
  // The other key type is a pair of its own.
  f.issuer->error.clear();
  // The RSA pair keeps its own state, so its attempt proceeds despite the held ECDSA failure.
  Answer rsa = ask(m, hello_for(kHost, /*ecdsa=*/false));
  ASSERT_TRUE(rsa.result.ok()) << rsa.result.error();
  EXPECT_TRUE(key_is(rsa.result.value()->key.get(), KeyType::kRsa2048));
  EXPECT_EQ(f.issuer->calls, 2);
}

TEST(CertManager, ChallengeHandlerEnablesHttp01) {
  Fixture f;
  CertManager m(f.settings());
  auto handler = m.challenge_handler();
  ASSERT_TRUE(handler);
  // Repeated calls return the same handler object.
  EXPECT_EQ(m.challenge_handler(), handler);
  ASSERT_TRUE(ask(m, hello_for(kHost)).result.ok());
  // Once the handler exists, http-01 is offered as well.
  EXPECT_EQ(f.issuer->last_types, (std::vector<std::string>{"tls-alpn-01", "http-01"}));

  // Port-80 lookups: memory is empty, the cache is consulted, misses are 404s.
  f.store("tok+http-01", "tok.thumb");
  http::Request req;
  req.method = "GET";
  req.host = kHost;
  req.set_target("/.well-known/acme-challenge/tok");
  http::Reply found;
  // The token is found in the cache entry named token plus "+http-01" and its content is served as
  // the body.
  handler->serve(found, req);
  EXPECT_EQ(found.status(), 200);
  EXPECT_EQ(found.body(), "tok.thumb");
  req.set_target("/.well-known/acme-challenge/nope");
  http::Reply missing;
  handler->serve(missing, req);
  // A token with no entry gives 404.
  EXPECT_EQ(missing.status(), 404);
}

TEST(CertManager, AcmeTlsOnlyHandshakes) {
  Fixture f;
  CertManager m(f.settings());
  http::ClientHello hello = hello_for("otro.example.org");
  // Offers only acme-tls/1, the protocol a tls-alpn-01 validation uses.
  hello.protocols = {"acme-tls/1"};
  Answer none = ask(m, hello);
  ASSERT_FALSE(none.result.ok());
  // With no challenge certificate cached, the refusal names the host.
  EXPECT_NE(none.result.error().find("\"otro.example.org\""), std::string::npos);

  // A pending challenge certificate in the cache answers, whatever the allow-list.
  auto ck = make_challenge_certificate("otro.example.org", "t.k", Clock::now());
  ASSERT_TRUE(ck.ok());
  // Stored under the host name plus "+tls-alpn-01".
  f.store("otro.example.org+tls-alpn-01", certified_key_pem(*ck));
  Answer found = ask(m, hello);
  ASSERT_TRUE(found.result.ok()) << found.result.error();
  EXPECT_EQ(X509_cmp(leaf(found.result), ck->chain.front().get()), 0);
  // Serving the challenge certificate starts no issuance.
  EXPECT_EQ(f.issuer->calls, 0);
}

// A certificate already inside its renewal window is renewed at once with
// the same key; the new one replaces it in memory and in the cache.
TEST(CertManager, RenewsDueCertificateWithSameKey) {
  Fixture f;
  auto now = Clock::now();
  // Issued 80 days ago with one day left, so it is already inside its renewal window.
  auto old = testing::make_pair(KeyType::kEcdsaP256, kHost, now - 24h * 80, now + 24h);
  f.store(kHost, old.pem);
  CertManager m(f.settings());
  Answer a = ask(m, hello_for(kHost));
  ASSERT_TRUE(a.result.ok());
  // The old certificate is served at once while renewal runs in the background.
  EXPECT_EQ(X509_cmp(leaf(a.result), old.cert.get()), 0);

  f.issuer->wait_calls(1);
  ASSERT_EQ(f.issuer->calls, 1);
  // The renewal request carries the old key.
  EXPECT_EQ(EVP_PKEY_eq(f.issuer->keys[0].get(), old.key.get()), 1);
  http::CertificateResult renewed = fail(std::string());
  // Polls for up to two seconds until a different certificate is served.
  for (int i = 0; i < 200; ++i) {
    renewed = ask(m, hello_for(kHost)).result;
    if (renewed.ok() && X509_cmp(leaf(renewed), old.cert.get()) != 0) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(renewed.ok());
  EXPECT_NE(X509_cmp(leaf(renewed), old.cert.get()), 0);
  auto stored = parse_certified_key(*DirCache(f.tmp.str("certs")).get(kHost));
  ASSERT_TRUE(stored.ok());
  // The cache entry now holds the renewed certificate.
  EXPECT_EQ(X509_cmp(stored->chain.front().get(), leaf(renewed)), 0);
}

TEST(CertManager, FailedRenewalOrCacheWriteKeepsOldCertificate) {
  // In the false pass the issuer fails; in the true pass it succeeds but the cache write fails.
  for (bool break_cache : {false, true}) {
    Fixture f;
    auto now = Clock::now();
    auto old = testing::make_pair(KeyType::kEcdsaP256, kHost, now - 24h * 80, now + 24h);
    f.store(kHost, old.pem);
    if (!break_cache) f.issuer->error = "acme: down";
    // Holding the attempt lets the cache path be broken before the issuer answers.
    f.issuer->hold = true;
    CertManager m(f.settings());
    ASSERT_TRUE(ask(m, hello_for(kHost)).result.ok());
    f.issuer->wait_calls(1);
    if (break_cache) {  // the cache path becomes a file: the write must fail
      std::filesystem::rename(f.tmp.path() / "certs", f.tmp.path() / "moved");
      std::ofstream(f.tmp.path() / "certs") << "x";
    }
    f.issuer->release();
    for (int i = 0; i < 100 && f.issuer->cleanups == 0; ++i) std::this_thread::sleep_for(10ms);
    // Cleanup runs once even when the attempt or the write fails.
    ASSERT_EQ(f.issuer->cleanups, 1);
    Answer a = ask(m, hello_for(kHost));
    ASSERT_TRUE(a.result.ok());
    // The old certificate is still served after either failure.
    EXPECT_EQ(X509_cmp(leaf(a.result), old.cert.get()), 0) << break_cache;
    EXPECT_EQ(f.issuer->calls, 1) << "the retry waits 30 minutes or more";
  }
}

}  // namespace
}  // namespace lista::acme
