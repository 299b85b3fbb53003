// AcmeClient: one conversation with an ACME server (RFC 8555) on behalf of
// one account key. Holds the directory, the account URL and the current
// nonce. Not thread-safe: each attempt (a worker thread) uses its own.
//
// Every request is a JWS-signed POST (section 6.2) with Content-Type
// application/jose+json; resources are read with POST-as-GET (section 6.3).
// A badNonce refusal is retried with the fresh nonce it carries
// (section 6.5), a bounded number of times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "acme/http_client.hpp"
#include "acme/messages.hpp"
#include "acme/openssl_ptr.hpp"
#include "common/result.hpp"

namespace lista::acme {

class AcmeClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // `account_key` (EC P-256) must outlive the client.
  AcmeClient(std::string directory_url, EVP_PKEY* account_key, const StopSignal* stop);

  Result<Ok, std::string> load_directory(Deadline deadline);

  // newAccount with termsOfServiceAgreed and no contact; an account that
  // already exists for the key is reused as it is. Sets the account URL.
  Result<std::string, std::string> register_account(bool agree_to_terms, Deadline deadline);
  void set_account_url(std::string url) { account_url_ = std::move(url); }

  struct PlacedOrder {
    std::string url;
    Order order;
  };
  Result<PlacedOrder, std::string> new_order(const std::string& host, Deadline deadline);
  Result<Order, std::string> get_order(const std::string& url, Deadline deadline);
  Result<Authorization, std::string> get_authorization(const std::string& url, Deadline deadline);
  // Tells the server the challenge is ready (POST of "{}", section 7.5.1).
  Result<Ok, std::string> accept_challenge(const std::string& url, Deadline deadline);
  // Polls the authorization until it leaves "pending".
  Result<Authorization, std::string> wait_authorization(const std::string& url, Deadline deadline);
  // Polls the order until its status is none of `waiting` ("pending", "processing").
  Result<Order, std::string> wait_order(const std::string& url, const std::vector<std::string>& waiting,
                                        Deadline deadline);
  Result<Order, std::string> finalize(const std::string& finalize_url, const std::string& csr_der,
                                      Deadline deadline);
  // The PEM chain at `url`.
  Result<std::string, std::string> fetch_certificate(const std::string& url, Deadline deadline);
  Result<Ok, std::string> deactivate_authorization(const std::string& url, Deadline deadline);

  // token "." base64url(JWK thumbprint of the account key) (section 8.1).
  Result<std::string, std::string> key_authorization(const std::string& token) const;

 private:
  // `payload` nullopt means POST-as-GET (empty payload).
  Result<HttpResponse, std::string> post(const std::string& url, const std::optional<std::string>& payload,
                                         Deadline deadline, bool with_jwk = false,
                                         std::string_view accept = {});
  Result<std::string, std::string> take_nonce(Deadline deadline);
  // Waits before the next poll: Retry-After when given, else `backoff`
  // (which then grows). False when stopped or out of time.
  bool pause(const HttpResponse& reply, std::chrono::milliseconds& backoff, Deadline deadline);

  std::string directory_url_;
  EVP_PKEY* account_key_;
  const StopSignal* stop_;
  HttpClient http_;
  Directory directory_;
  std::string account_url_;
  std::string nonce_;
};

}  // namespace lista::acme
