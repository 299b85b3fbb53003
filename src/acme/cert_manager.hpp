// CertManager: the TLS certificate source of the HTTPS server. It obtains a
// certificate per (host, key type) from an ACME authority on first use, keeps
// it in memory and in a DirCache (format in cache.hpp and certificate.hpp),
// and renews it on its own timers. It also answers the authority's
// challenges: tls-alpn-01 through certificate_for(), http-01 through the
// handler from challenge_handler().
//
// Threads: certificate_for() is called on the event loop and never blocks;
// file and network work runs on the manager's own threads, which call `done`.
// Everything is safe for concurrent use: one mutex guards the shared state.
// The manager must outlive the handler it returns and the servers using it.
//
// Per pair the certificate is absent, being obtained (handshakes wait for
// that one attempt), failed (handshakes refused at once for 60 s), held
// (served from memory, renewal timer set) or being renewed (the held one is
// still served).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/cache.hpp"
#include "acme/certificate.hpp"
#include "acme/challenge_handler.hpp"
#include "acme/host_policy.hpp"
#include "acme/issuer.hpp"
#include "acme/stop_signal.hpp"
#include "acme/workers.hpp"
#include "http/handler.hpp"
#include "http/tls_hello.hpp"

namespace lista::acme {

struct CertManagerSettings {
  std::vector<std::string> hosts;  // the allow-list
  std::string cache_dir = "certs";
  std::string directory_url;
  bool accept_terms = false;
  // Wall clock for validity checks and renewal times (tests inject one).
  std::function<Clock::time_point()> clock;
  // Replaces the ACME exchange (tests). Default: AcmeIssuer.
  std::shared_ptr<Issuer> issuer;
};

class CertManager final : public http::CertificateSource, public Http01Source, private ChallengeResponder {
 public:
  static constexpr auto kObtainLimit = std::chrono::minutes(5);
  static constexpr auto kRenewLimit = std::chrono::minutes(10);
  static constexpr auto kFailureHold = std::chrono::seconds(60);

  explicit CertManager(CertManagerSettings settings);
  ~CertManager() override;
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  void certificate_for(const http::ClientHello& hello,
                       std::function<void(http::CertificateResult)> done) override;

  // The port-80 handler. The first call also enables http-01 challenges.
  std::shared_ptr<http::Handler> challenge_handler();

  // Http01Source
  Result<Ok, std::string> check_host(std::string_view host) const override;
  Result<std::string, std::string> http01_response(const std::string& token) const override;

  // The cache entry of a pair: "host" for ECDSA, "host+rsa" for RSA.
  static std::string entry_name(const std::string& host, KeyType type);

 private:
  using Done = std::function<void(http::CertificateResult)>;
  using Steady = std::chrono::steady_clock;
  using CertPtr = std::shared_ptr<const http::CertifiedKey>;

  struct Pair {
    enum class State { kObtaining, kFailed, kHeld };
    State state = State::kObtaining;
    std::string host;
    KeyType type = KeyType::kEcdsaP256;
    CertPtr cert;               // when held
    std::vector<Done> waiters;  // when obtaining
    std::string failure;        // when failed
    Steady::time_point failed_until;
    bool renewing = false;
  };

  // ChallengeResponder
  Result<Ok, std::string> put_http01(const std::string& token, const std::string& key_authorization) override;
  void remove_http01(const std::string& token) override;
  Result<Ok, std::string> put_tls_alpn01(const std::string& host,
                                         const std::string& key_authorization) override;
  void remove_tls_alpn01(const std::string& host) override;

  void answer_tls_alpn(const std::string& host, Done done);
  void obtain(const std::string& entry, Steady::time_point deadline);
  void renew(const std::string& entry);
  Result<http::CertifiedKey, std::string> load_cached(const std::string& host, KeyType type) const;
  std::vector<std::string> challenge_types() const;
  // REQUIRES: mu_ held.
  void schedule_renewal_locked(const std::string& entry, Clock::duration delay);
  Clock::duration until_renewal(const http::CertifiedKey& ck) const;

  CertManagerSettings settings_;
  AllowList allow_list_;
  DirCache cache_;
  StopSignal stop_;
  std::shared_ptr<Issuer> issuer_;
  std::atomic<bool> http01_enabled_{false};

  mutable std::mutex mu_;
  std::map<std::string, Pair> pairs_;                  // guarded by mu_, by entry name
  std::map<std::string, std::string> http01_answers_;  // guarded by mu_, token -> key auth
  std::map<std::string, CertPtr> tls_alpn_certs_;      // guarded by mu_, host -> certificate
  std::shared_ptr<http::Handler> handler_;             // guarded by mu_

  Workers workers_;  // last: stopped first on destruction
};

}  // namespace lista::acme
