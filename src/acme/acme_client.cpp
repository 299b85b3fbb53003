/*
 * Implements the AcmeClient requests. Each one goes through post, which builds a JWS header that
 * names the account either by its public JWK or by the stored account URL. post then takes a nonce
 * and signs the payload with the account key. A nonce comes from the Replay-Nonce header of the
 * last reply when one was saved; otherwise it comes from a HEAD of the directory's newNonce URL,
 * so load_directory has to run before any post. A post in the kid form fails until
 * register_account or set_account_url has set the account URL. The wait_ calls repeat POST-as-GET
 * polls, with pause between them, until the status changes, the deadline passes or the stop signal
 * fires.
 */
#include "acme/acme_client.hpp"

#include <algorithm>
#include <thread>

#include "acme/encoding.hpp"
#include "acme/json.hpp"
#include "acme/keys.hpp"

namespace lista::acme {
namespace {

// Bounded, yet enough that an authority rejecting half the nonces still gets through.
constexpr int kNonceRetries = 20;
// This is the first poll interval. Each poll that carries no Retry-After makes pause grow it by
// half, up to kMaxPoll: 200, 300, 450, 675 and so on, until it reaches 3000 ms.
constexpr auto kFirstPoll = std::chrono::milliseconds(200);
constexpr auto kMaxPoll = std::chrono::milliseconds(3000);
constexpr const char* kUserAgent = "lista-compras-acme/1.0";

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Uses the problem document's text when the body parses as one with a non-empty type. Otherwise it
// falls back to the bare status, for example "acme: server replied 503".
std::string problem_text(const HttpResponse& reply) {
  auto p = parse_problem(reply.body);
  if (p && !p->type.empty()) return "acme: " + p->text();
  return "acme: server replied " + std::to_string(reply.status);
}

}  // namespace

AcmeClient::AcmeClient(std::string directory_url, EVP_PKEY* account_key, const StopSignal* stop)
    : directory_url_(std::move(directory_url)),
      account_key_(account_key),
      stop_(stop),
      http_(stop, kUserAgent) {}

// The directory comes from a plain unsigned GET. directory_ is replaced only when the reply is a
// 200 that parses, so on any failure the earlier directory stays in place.
Result<Ok, std::string> AcmeClient::load_directory(Deadline deadline) {
  auto reply = http_.get(directory_url_, deadline, "application/json");
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(problem_text(*reply));
  auto dir = parse_directory(reply->body);
  if (!dir) return fail(dir.error());
  directory_ = std::move(*dir);
  return Ok{};
}

Result<std::string, std::string> AcmeClient::take_nonce(Deadline deadline) {
  // The exchange clears a saved nonce as it hands it out, so a nonce is used once only. With none
  // saved, a fresh one is fetched with a HEAD request.
  if (!nonce_.empty()) return std::exchange(nonce_, std::string());
  auto reply = http_.head(directory_.new_nonce, deadline);
  if (!reply) return fail(reply.error());
  const std::string* nonce = reply->header("Replay-Nonce");
  if (nonce == nullptr || nonce->empty()) return fail(std::string("acme: newNonce gave no Replay-Nonce"));
  return *nonce;
}

Result<HttpResponse, std::string> AcmeClient::post(const std::string& url,
                                                   const std::optional<std::string>& payload,
                                                   Deadline deadline, bool with_jwk,
                                                   std::string_view accept) {
  // newAccount needs the jwk form because no account URL exists yet. Every other request names the
  // account by its URL as kid.
  std::string key_member;
  if (with_jwk) {
    auto jwk = public_jwk(account_key_);
    if (!jwk) return fail(jwk.error());
    key_member = "\"jwk\":" + *jwk;
  } else {
    if (account_url_.empty()) return fail(std::string("acme: no account"));
    key_member = "\"kid\":" + json_quote(account_url_);
  }
  // Every attempt takes a nonce again. After a badNonce refusal, that refusal's own Replay-Nonce,
  // saved below, is used; if the refusal had none, take_nonce fetches one with a HEAD.
  for (int attempt = 0;; ++attempt) {
    auto nonce = take_nonce(deadline);
    if (!nonce) return fail(nonce.error());
    std::string header = "{\"alg\":\"ES256\"," + key_member + ",\"nonce\":" + json_quote(*nonce) +
                         ",\"url\":" + json_quote(url) + "}";
    auto body = flattened_jws(account_key_, header, payload.value_or(std::string()));
    if (!body) return fail(body.error());
    auto reply = http_.post_jose(url, *body, deadline, accept);
    if (!reply) return fail(reply.error());
    // The nonce is saved from every reply, failed or not, so the next request can skip the HEAD
    // round trip.
    if (const std::string* fresh = reply->header("Replay-Nonce")) nonce_ = *fresh;
    // Any status below 400 counts as success, for example the 201 that newAccount and newOrder
    // return.
    if (reply->status < 400) return reply;
    auto problem = parse_problem(reply->body);
    // attempt counts from 0, so a badNonce that keeps coming back leads to at most kNonceRetries +
    // 1 = 21 signed posts before the problem is returned.
    if (problem && problem->is("badNonce") && attempt < kNonceRetries) continue;
    return fail(problem_text(*reply));
  }
}

Result<std::string, std::string> AcmeClient::register_account(bool agree_to_terms, Deadline deadline) {
  std::string payload = std::string("{\"termsOfServiceAgreed\":") + (agree_to_terms ? "true" : "false") + "}";
  auto reply = post(directory_.new_account, payload, deadline, /*with_jwk=*/true);
  if (!reply) return fail(reply.error());
  // The account URL comes from the Location header. An empty account status is accepted, and
  // account_url_ is set only after every check has passed.
  const std::string* location = reply->header("Location");
  if (location == nullptr || location->empty())
    return fail(std::string("acme: newAccount gave no account URL"));
  auto account = parse_account(reply->body);
  if (!account) return fail(account.error());
  if (!account->status.empty() && account->status != "valid")
    return fail("acme: account is " + account->status);
  account_url_ = *location;
  return account_url_;
}

Result<AcmeClient::PlacedOrder, std::string> AcmeClient::new_order(const std::string& host,
                                                                   Deadline deadline) {
  std::string payload = "{\"identifiers\":[{\"type\":\"dns\",\"value\":" + json_quote(host) + "}]}";
  auto reply = post(directory_.new_order, payload, deadline);
  if (!reply) return fail(reply.error());
  const std::string* location = reply->header("Location");
  if (location == nullptr || location->empty()) return fail(std::string("acme: newOrder gave no order URL"));
  auto order = parse_order(reply->body);
  if (!order) return fail(order.error());
  return PlacedOrder{*location, std::move(*order)};
}

Result<Order, std::string> AcmeClient::get_order(const std::string& url, Deadline deadline) {
  // A nullopt payload is signed as an empty payload, which is the POST-as-GET form.
  auto reply = post(url, std::nullopt, deadline);
  if (!reply) return fail(reply.error());
  return parse_order(reply->body);
}

Result<Authorization, std::string> AcmeClient::get_authorization(const std::string& url, Deadline deadline) {
  auto reply = post(url, std::nullopt, deadline);
  if (!reply) return fail(reply.error());
  return parse_authorization(reply->body);
}

Result<Ok, std::string> AcmeClient::accept_challenge(const std::string& url, Deadline deadline) {
  auto reply = post(url, std::string("{}"), deadline);
  if (!reply) return fail(reply.error());
  auto challenge = parse_challenge(reply->body);
  if (!challenge) return fail(challenge.error());
  // Only "invalid" is treated as a refusal. Any other status, pending included, counts as
  // accepted, and the caller then polls with wait_authorization.
  if (challenge->status == "invalid") {
    return fail("acme: challenge refused" +
                (challenge->error ? ": " + challenge->error->text() : std::string()));
  }
  return Ok{};
}

// A usable Retry-After sets the wait for this poll only and leaves backoff as it is. A missing one
// makes backoff grow for the next poll, while an unparsable one uses the current backoff without
// growing it. The wait is clipped to the time left, so with a 3000 ms backoff and 1200 ms left the
// sleep is 1200 ms. When a stop signal is present, its sleep_for result decides whether polling
// goes on.
bool AcmeClient::pause(const HttpResponse& reply, std::chrono::milliseconds& backoff, Deadline deadline) {
  std::chrono::milliseconds wait = backoff;
  const std::string* retry_after = reply.header("Retry-After");
  if (retry_after != nullptr) {
    if (auto d = parse_retry_after(*retry_after, std::chrono::system_clock::now())) wait = *d;
  } else {
    backoff = std::min<std::chrono::milliseconds>(backoff * 3 / 2, kMaxPoll);
  }
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0)) return false;
  wait = std::min(wait, left);
  if (stop_ != nullptr) return stop_->sleep_for(wait);
  std::this_thread::sleep_for(wait);
  return true;
}

Result<Authorization, std::string> AcmeClient::wait_authorization(const std::string& url, Deadline deadline) {
  auto backoff = std::chrono::milliseconds(kFirstPoll);
  for (;;) {
    auto reply = post(url, std::nullopt, deadline);
    if (!reply) return fail(reply.error());
    auto authz = parse_authorization(reply->body);
    if (!authz) return fail(authz.error());
    // Any status other than "pending" returns here, "invalid" included, so the caller has to check
    // the status.
    if (authz->status != "pending") return authz;
    if (!pause(*reply, backoff, deadline))
      return fail(std::string("acme: time ran out waiting for validation"));
  }
}

Result<Order, std::string> AcmeClient::wait_order(const std::string& url,
                                                  const std::vector<std::string>& waiting,
                                                  Deadline deadline) {
  auto backoff = std::chrono::milliseconds(kFirstPoll);
  for (;;) {
    auto reply = post(url, std::nullopt, deadline);
    if (!reply) return fail(reply.error());
    auto order = parse_order(reply->body);
    if (!order) return fail(order.error());
    // If `waiting` is empty, the first poll returns whatever status the order has.
    if (!contains(waiting, order->status)) return order;
    if (!pause(*reply, backoff, deadline))
      return fail(std::string("acme: time ran out waiting for the order"));
  }
}

Result<Order, std::string> AcmeClient::finalize(const std::string& finalize_url, const std::string& csr_der,
                                                Deadline deadline) {
  std::string payload = "{\"csr\":" + json_quote(base64url(csr_der)) + "}";
  auto reply = post(finalize_url, payload, deadline);
  if (!reply) return fail(reply.error());
  return parse_order(reply->body);
}

Result<std::string, std::string> AcmeClient::fetch_certificate(const std::string& url, Deadline deadline) {
  // The Accept header asks for the PEM chain. Unlike the other calls, this one requires exactly
  // 200, because the body is handed back as the chain itself.
  auto reply = post(url, std::nullopt, deadline, false, "application/pem-certificate-chain");
  if (!reply) return fail(reply.error());
  if (reply->status != 200) return fail(problem_text(*reply));
  return std::move(reply->body);
}

Result<Ok, std::string> AcmeClient::deactivate_authorization(const std::string& url, Deadline deadline) {
  // The reply body is ignored; any status below 400 counts as success.
  auto reply = post(url, std::string("{\"status\":\"deactivated\"}"), deadline);
  if (!reply) return fail(reply.error());
  return Ok{};
}

// Built locally from the token and the key's thumbprint, with no request to the server.
Result<std::string, std::string> AcmeClient::key_authorization(const std::string& token) const {
  auto thumb = jwk_thumbprint(account_key_);
  if (!thumb) return fail(thumb.error());
  return token + "." + *thumb;
}

}  // namespace lista::acme
