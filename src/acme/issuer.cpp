/*
 * Obtains a certificate for one host from an ACME server. It loads or creates the account key and
 * registers the account once per process. Then, for each preferred challenge type, it places a
 * fresh order, publishes challenge answers, waits for validation, finalizes with a CSR and checks
 * the downloaded chain. Every answer published and every authorization URL touched is recorded in
 * a shared AttemptTrace. The returned cleanup closure uses that record to withdraw the answers and
 * deactivate authorizations still pending.
 */
#include "acme/issuer.hpp"

#include <openssl/pem.h>

#include "acme/acme_client.hpp"
#include "acme/certificate.hpp"
#include "acme/keys.hpp"
#include "acme/x509_build.hpp"

namespace lista::acme {
namespace {

// Time budget for the deactivation requests that cleanup makes, separate from the request's
// deadline, which may already have passed.
constexpr auto kCleanupTime = std::chrono::seconds(60);

// Password callback that supplies zero characters, so an encrypted stored key fails to load
// instead of prompting.
int no_password(char*, int, int, void*) { return 0; }

// What one attempt published and saw, for the clean-up.
struct AttemptTrace {
  std::vector<std::string> http_tokens;
  bool tls_alpn_published = false;
  std::vector<std::string> authorization_urls;
};

// Satisfies every authorization of `order` with challenges of `type`.
Result<Ok, std::string> authorize(AcmeClient& client, ChallengeResponder& responder, const std::string& host,
                                  const Order& order, const std::string& type, AttemptTrace& trace,
                                  std::chrono::steady_clock::time_point deadline) {
  // Each URL is recorded before it is fetched, so cleanup sees every authorization touched even
  // when the fetch fails.
  for (const auto& url : order.authorizations) {
    trace.authorization_urls.push_back(url);
    auto authz = client.get_authorization(url, deadline);
    if (!authz) return fail(authz.error());
    if (authz->status == "valid") continue;
    if (authz->status != "pending") return fail("acme: authorization is " + authz->status);
    const Challenge* chosen = nullptr;
    for (const auto& c : authz->challenges) {
      // When several challenges share the type, the last one listed is used.
      if (c.type == type) chosen = &c;
    }
    if (chosen == nullptr) return fail("acme: the server offers no " + type + " challenge");
    auto key_auth = client.key_authorization(chosen->token);
    if (!key_auth) return fail(key_auth.error());
    Result<Ok, std::string> published = Ok{};
    if (type == kHttp01) {
      published = responder.put_http01(chosen->token, *key_auth);
      // Recorded whether or not publishing succeeded, so cleanup also removes a partly published
      // answer.
      trace.http_tokens.push_back(chosen->token);
    } else {
      published = responder.put_tls_alpn01(host, *key_auth);
      trace.tls_alpn_published = true;
    }
    if (!published) return fail(published.error());
    if (auto accepted = client.accept_challenge(chosen->url, deadline); !accepted)
      return fail(accepted.error());
    auto done = client.wait_authorization(url, deadline);
    if (!done) return fail(done.error());
    // Any final status other than valid is a failure, and the error texts of this type's
    // challenges are appended.
    if (done->status != "valid") {
      std::string why = "acme: " + type + " validation failed";
      for (const auto& c : done->challenges) {
        if (c.type == type && c.error) why += ": " + c.error->text();
      }
      return fail(why);
    }
  }
  return Ok{};
}

// Finalizes a ready order and downloads its chain.
Result<std::vector<std::shared_ptr<X509>>, std::string> finish(
    AcmeClient& client, const IssueRequest& req, const std::string& order_url,
    std::chrono::steady_clock::time_point deadline) {
  auto order = client.wait_order(order_url, {"pending"}, deadline);
  if (!order) return fail(order.error());
  // An order that comes back ready is finalized with a CSR for the request's host and key, then
  // polled again. Any other status goes straight to the valid check.
  if (order->status == "ready") {
    auto csr = make_csr(req.host, req.key.get());
    if (!csr) return fail(csr.error());
    auto finalized = client.finalize(order->finalize, *csr, deadline);
    if (!finalized) return fail(finalized.error());
    order = client.wait_order(order_url, {"ready", "processing"}, deadline);
    if (!order) return fail(order.error());
  }
  // Both a valid status and a certificate URL are needed. The order's error text is appended when
  // present.
  if (order->status != "valid" || order->certificate.empty()) {
    return fail("acme: order is " + order->status +
                (order->error ? ": " + order->error->text() : std::string()));
  }
  auto pem = client.fetch_certificate(order->certificate, deadline);
  if (!pem) return fail(pem.error());
  auto chain = parse_chain(*pem);
  if (!chain) return fail(chain.error());
  http::CertifiedKey ck{*chain, req.key};
  // The key type is read from the key itself, so the chain is checked against the key actually
  // used.
  KeyType type = key_is(req.key.get(), KeyType::kEcdsaP256) ? KeyType::kEcdsaP256 : KeyType::kRsa2048;
  if (auto ok = check_certified_key(ck, req.host, type, Clock::now()); !ok)
    return fail("acme: issued " + ok.error());
  return chain;
}

}  // namespace

AcmeIssuer::AcmeIssuer(Settings settings, const DirCache* cache, ChallengeResponder* responder,
                       const StopSignal* stop)
    : settings_(std::move(settings)), cache_(cache), responder_(responder), stop_(stop) {}

Result<std::shared_ptr<EVP_PKEY>, std::string> AcmeIssuer::load_account_key() {
  auto stored = cache_->get(kAccountKeyEntry);
  if (stored) {
    OsslPtr<BIO> bio(BIO_new_mem_buf(stored->data(), static_cast<int>(stored->size())));
    OsslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    // Only an ECDSA P-256 account key is accepted. A stored key of another type is reported, not
    // replaced.
    if (!key || !key_is(key.get(), KeyType::kEcdsaP256))
      return fail(std::string("acme: the stored account key is unreadable"));
    return share(std::move(key));
  }
  // Any cache failure other than a missing entry stops here, so an existing key that could not be
  // read is never overwritten by a new one.
  if (!stored.error().missing) return fail(stored.error().text);
  auto key = generate_key(KeyType::kEcdsaP256);
  if (!key) return fail(std::string("acme: cannot make an account key"));
  // Stored at once so that a later start keeps the same account; when the
  // cache is not writable the key still serves this process.
  (void)cache_->put(kAccountKeyEntry, private_key_pem(key.get()));
  return share(std::move(key));
}

Result<AcmeIssuer::Account, std::string> AcmeIssuer::account(std::chrono::steady_clock::time_point deadline) {
  // The lock is held across the network registration, so concurrent callers wait for one
  // registration instead of each registering. A failure caches nothing, and the next call tries
  // again.
  std::lock_guard lock(account_mu_);
  if (account_) return *account_;
  auto key = load_account_key();
  if (!key) return fail(key.error());
  AcmeClient client(settings_.directory_url, key->get(), stop_);
  if (auto dir = client.load_directory(deadline); !dir) return fail(dir.error());
  auto url = client.register_account(settings_.accept_terms, deadline);
  if (!url) return fail(url.error());
  account_ = Account{*key, *url};
  return *account_;
}

IssueOutcome AcmeIssuer::issue(const IssueRequest& req) {
  auto acct = account(req.deadline);
  if (!acct) return {fail(acct.error()), nullptr};

  // A new client per attempt, bound to the cached account URL, so registration is not repeated.
  AcmeClient client(settings_.directory_url, acct->key.get(), stop_);
  client.set_account_url(acct->url);
  // Shared so the cleanup closure sees entries added after it was created.
  auto trace = std::make_shared<AttemptTrace>();
  auto cleanup = [this, acct = *acct, trace, host = req.host] {
    for (const auto& token : trace->http_tokens) responder_->remove_http01(token);
    if (trace->tls_alpn_published) responder_->remove_tls_alpn01(host);
    // Local answers are always removed. Server-side deactivation is skipped when no authorization
    // was touched or a stop is requested.
    if (trace->authorization_urls.empty() || (stop_ && stop_->stop_requested())) return;
    auto deadline = std::chrono::steady_clock::now() + kCleanupTime;
    AcmeClient c(settings_.directory_url, acct.key.get(), stop_);
    if (!c.load_directory(deadline)) return;
    c.set_account_url(acct.url);
    for (const auto& url : trace->authorization_urls) {
      auto authz = c.get_authorization(url, deadline);
      // Only authorizations still pending are deactivated. cleanup returns nothing, so failures
      // here are ignored.
      if (authz && authz->status == "pending") (void)c.deactivate_authorization(url, deadline);
    }
  };

  // Cleanup is returned even on an early failure; with an empty trace it does nothing.
  if (auto dir = client.load_directory(req.deadline); !dir) return {fail(dir.error()), cleanup};
  std::string errors;  // one per challenge type tried
  // Each type gets a fresh order: a failed validation leaves the order
  // invalid (RFC 8555 section 7.1.6).
  for (const auto& type : req.challenge_types) {
    auto placed = client.new_order(req.host, req.deadline);
    if (!placed) return {fail(placed.error()), cleanup};
    // An order created invalid counts as a failed type, and the next type is tried.
    if (placed->order.status == "invalid") {
      errors += (errors.empty() ? "" : "; ") + std::string("acme: new order is invalid");
      continue;
    }
    // Any status other than pending, such as ready, skips authorization and goes straight to
    // finish.
    if (placed->order.status == "pending") {
      auto authorized = authorize(client, *responder_, req.host, placed->order, type, *trace, req.deadline);
      if (!authorized) {
        errors += (errors.empty() ? "" : "; ") + authorized.error();
        continue;
      }
    }
    auto chain = finish(client, req, placed->url, req.deadline);
    // Once authorization succeeds, the outcome of finish is final; a failure there is not retried
    // with another type.
    return {std::move(chain), cleanup};
  }
  // Reached only when every type failed or the list was empty. For example, http-01 and then
  // tls-alpn-01 both failing gives two messages joined by "; ".
  if (errors.empty()) errors = "acme: no challenge type available";
  return {fail(errors), cleanup};
}

}  // namespace lista::acme
