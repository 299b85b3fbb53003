// Issuer: what the certificate manager asks for a new certificate. The real
// one, AcmeIssuer, runs the RFC 8555 exchange; tests substitute their own.
// issue() blocks (network, polling): call it on a worker thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/cache.hpp"
#include "acme/openssl_ptr.hpp"
#include "acme/stop_signal.hpp"
#include "common/result.hpp"

namespace lista::acme {

inline constexpr const char* kTlsAlpn01 = "tls-alpn-01";
inline constexpr const char* kHttp01 = "http-01";

struct IssueRequest {
  std::string host;                          // ASCII form
  std::shared_ptr<EVP_PKEY> key;             // the certificate's key
  std::vector<std::string> challenge_types;  // in order of preference
  std::chrono::steady_clock::time_point deadline;
};

struct IssueOutcome {
  Result<std::vector<std::shared_ptr<X509>>, std::string> chain;  // leaf first
  // Removes challenge responses and deactivates authorizations left
  // pending. May block; run it after the result is delivered. May be empty.
  std::function<void()> cleanup;
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual IssueOutcome issue(const IssueRequest& request) = 0;
};

// Where the answers to challenges are published while an attempt runs.
class ChallengeResponder {
 public:
  virtual ~ChallengeResponder() = default;
  virtual Result<Ok, std::string> put_http01(const std::string& token,
                                             const std::string& key_authorization) = 0;
  virtual void remove_http01(const std::string& token) = 0;
  virtual Result<Ok, std::string> put_tls_alpn01(const std::string& host,
                                                 const std::string& key_authorization) = 0;
  virtual void remove_tls_alpn01(const std::string& host) = 0;
};

class AcmeIssuer final : public Issuer {
 public:
  struct Settings {
    std::string directory_url;
    bool accept_terms = false;
  };
  // `cache`, `responder` and `stop` must outlive the issuer.
  AcmeIssuer(Settings settings, const DirCache* cache, ChallengeResponder* responder, const StopSignal* stop);

  IssueOutcome issue(const IssueRequest& request) override;

  static constexpr const char* kAccountKeyEntry = "acme_account+key";

 private:
  struct Account {
    std::shared_ptr<EVP_PKEY> key;
    std::string url;
  };
  // The account key from the cache (made and stored when missing) and its
  // registration, done once per process.
  Result<Account, std::string> account(std::chrono::steady_clock::time_point deadline);
  Result<std::shared_ptr<EVP_PKEY>, std::string> load_account_key();

  Settings settings_;
  const DirCache* cache_;
  ChallengeResponder* responder_;
  const StopSignal* stop_;

  std::mutex account_mu_;
  std::optional<Account> account_;  // guarded by account_mu_
};

}  // namespace lista::acme
