/*
 * Serves TLS certificates for each (host, key type) entry, obtaining, caching and renewing them on
 * worker threads, and stores the challenge answers the issuer asks for. certificate_for() checks
 * the server name and answers acme-tls/1 handshakes from the challenge certificates. Other
 * handshakes go through pairs_: a held certificate is served, an attempt in progress queues the
 * callback, and a failure refuses until its hold ends. obtain() tries the cache before the issuer,
 * then calls every waiter and schedules renew(). mu_ guards every map, and callbacks, file work
 * and issuer work run with it released.
 */
#include "acme/cert_manager.hpp"

#include "acme/renewal.hpp"
#include "acme/x509_build.hpp"

namespace lista::acme {
namespace {

// A hello whose protocol list is exactly this one is a tls-alpn-01 validation and gets the
// challenge certificate.
constexpr const char* kAcmeTls1 = "acme-tls/1";

// Trims only leading and trailing dots, so "..example.com." becomes "example.com"; dots inside the
// name are left as they are.
std::string strip_dots(std::string_view name) {
  while (name.starts_with('.')) name.remove_prefix(1);
  while (name.ends_with('.')) name.remove_suffix(1);
  return std::string(name);
}

std::string quoted(const std::string& host) { return "\"" + host + "\""; }

}  // namespace

// allow_list_ and cache_ read settings_ after it has been moved in, which works because settings_
// is declared before them. Without an injected issuer, an AcmeIssuer is built that calls back into
// this object for challenges and watches stop_.
CertManager::CertManager(CertManagerSettings settings)
    : settings_(std::move(settings)), allow_list_(settings_.hosts), cache_(settings_.cache_dir) {
  if (!settings_.clock) settings_.clock = [] { return Clock::now(); };
  issuer_ = settings_.issuer;
  if (!issuer_) {
    issuer_ =
        std::make_shared<AcmeIssuer>(AcmeIssuer::Settings{settings_.directory_url, settings_.accept_terms},
                                     &cache_, static_cast<ChallengeResponder*>(this), &stop_);
  }
}

// Raises stop_ first so an issue in progress can see it, then stops workers_ before any member is
// destroyed.
CertManager::~CertManager() {
  stop_.request_stop();
  workers_.stop();
}

std::string CertManager::entry_name(const std::string& host, KeyType type) {
  return type == KeyType::kRsa2048 ? host + "+rsa" : host;
}

// The same handler is returned on every call. Setting http01_enabled_ makes issue requests started
// after this call offer http-01 as well.
std::shared_ptr<http::Handler> CertManager::challenge_handler() {
  std::lock_guard lock(mu_);
  if (!handler_) handler_ = std::make_shared<ChallengeHandler>(this);
  http01_enabled_ = true;
  return handler_;
}

Result<Ok, std::string> CertManager::check_host(std::string_view host) const {
  return allow_list_.check(host);
}

// A pending answer in memory wins. The cache is read only after mu_ is released, and its error
// text, a missing entry included, becomes the failure.
Result<std::string, std::string> CertManager::http01_response(const std::string& token) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = http01_answers_.find(token); it != http01_answers_.end()) return it->second;
  }
  auto stored = cache_.get(token + "+http-01");
  if (!stored) return fail(stored.error().text);
  return std::move(*stored);
}

std::vector<std::string> CertManager::challenge_types() const {
  std::vector<std::string> types{kTlsAlpn01};
  if (http01_enabled_) types.emplace_back(kHttp01);
  return types;
}

void CertManager::certificate_for(const http::ClientHello& hello, Done done) {
  if (hello.server_name.empty()) {
    done(fail(std::string("certificate: the client sent no server name")));
    return;
  }
  // Dots are trimmed before the dot test, so "localhost." becomes "localhost" and is refused.
  std::string name = strip_dots(hello.server_name);
  if (name.find('.') == std::string::npos) {
    done(fail("certificate: server name " + quoted(hello.server_name) +
              " is not a fully qualified domain name"));
    return;
  }
  auto ascii = to_ascii_host(name);
  if (!ascii) {
    done(fail("certificate: " + ascii.error()));
    return;
  }
  const std::string& host = *ascii;

  // A validation handshake is answered before the allow-list check and the key-type choice, and it
  // never gets a regular certificate.
  if (hello.protocols.size() == 1 && hello.protocols.front() == kAcmeTls1) {
    answer_tls_alpn(host, std::move(done));
    return;
  }
  if (auto allowed = allow_list_.check(host); !allowed) {
    done(fail("certificate: " + allowed.error()));
    return;
  }
  KeyType type = choose_key_type(hello);
  std::string entry = entry_name(host, type);

  // A failed pair refuses with its saved message until failed_until. After that it is erased and a
  // fresh attempt starts below.
  std::unique_lock lock(mu_);
  auto it = pairs_.find(entry);
  if (it != pairs_.end()) {
    Pair& pair = it->second;
    switch (pair.state) {
      case Pair::State::kHeld: {
        CertPtr cert = pair.cert;
        // done is called with mu_ released, so a callback that calls back into the manager cannot
        // deadlock.
        lock.unlock();
        done(cert);
        return;
      }
      case Pair::State::kObtaining:
        pair.waiters.push_back(std::move(done));
        return;
      case Pair::State::kFailed:
        if (Steady::now() < pair.failed_until) {
          std::string why = pair.failure;
          lock.unlock();
          done(fail(std::move(why)));
          return;
        }
        pairs_.erase(it);
        break;
    }
  }
  // Only the caller that creates the pair schedules obtain(); later callers join waiters, so one
  // attempt runs per entry.
  Pair& pair = pairs_[entry];
  pair.state = Pair::State::kObtaining;
  pair.host = host;
  pair.type = type;
  pair.waiters.push_back(std::move(done));
  lock.unlock();
  // The deadline is fixed here, so time spent queued on workers_ counts against kObtainLimit.
  auto deadline = Steady::now() + kObtainLimit;
  workers_.run([this, entry, deadline] { obtain(entry, deadline); });
}

void CertManager::answer_tls_alpn(const std::string& host, Done done) {
  {
    std::unique_lock lock(mu_);
    if (auto it = tls_alpn_certs_.find(host); it != tls_alpn_certs_.end()) {
      CertPtr cert = it->second;
      lock.unlock();
      done(cert);
      return;
    }
  }
  // Not in memory: the cache may still hold one (it is read off the loop).
  workers_.run([this, host, done = std::move(done)] {
    auto stored = cache_.get(host + "+tls-alpn-01");
    if (stored) {
      if (auto ck = parse_certified_key(*stored)) {
        done(std::make_shared<const http::CertifiedKey>(std::move(*ck)));
        return;
      }
    }
    done(fail("certificate: no pending tls-alpn-01 challenge for " + quoted(host)));
  });
}

// Succeeds only when the entry parses and passes check_certified_key at the injected clock's time,
// so an expired, mismatched or wrong-type entry counts as absent.
Result<http::CertifiedKey, std::string> CertManager::load_cached(const std::string& host,
                                                                 KeyType type) const {
  auto stored = cache_.get(entry_name(host, type));
  if (!stored) return fail(stored.error().text);
  auto ck = parse_certified_key(*stored);
  if (!ck) return fail(ck.error());
  if (auto ok = check_certified_key(*ck, host, type, settings_.clock()); !ok) {
    return fail(ok.error());
  }
  return ck;
}

// Unreadable leaf dates give zero, which means renewal at once. Otherwise the result is the
// renewal start picked from the validity and a random fraction, minus now, and it may be negative.
Clock::duration CertManager::until_renewal(const http::CertifiedKey& ck) const {
  auto v = validity_of(ck.chain.front().get());
  if (!v) return Clock::duration::zero();
  return renewal_start(*v, random_fraction()) - settings_.clock();
}

// The timer only queues renew() with run(), so renewal runs as an ordinary worker task, like
// obtain().
void CertManager::schedule_renewal_locked(const std::string& entry, Clock::duration delay) {
  if (delay < Clock::duration::zero()) delay = Clock::duration::zero();
  workers_.after(std::chrono::duration_cast<Steady::duration>(delay),
                 [this, entry] { workers_.run([this, entry] { renew(entry); }); });
}

// The pair exists and stays obtaining until this method changes it, because certificate_for()
// erases only failed pairs, so at() cannot throw.
void CertManager::obtain(const std::string& entry, Steady::time_point deadline) {
  std::string host;
  KeyType type;
  {
    std::lock_guard lock(mu_);
    host = pairs_.at(entry).host;
    type = pairs_.at(entry).type;
  }

  Result<CertPtr, std::string> result = fail(std::string());
  std::function<void()> cleanup;
  // A cached entry that passes the checks skips the issuer, so a restart reuses certificates from
  // disk.
  if (auto cached = load_cached(host, type)) {
    result = CertPtr(std::make_shared<const http::CertifiedKey>(std::move(*cached)));
  } else {
    auto key = generate_key(type);
    if (!key) {
      result = fail(std::string("cannot generate a private key"));
    } else {
      IssueRequest request{host, share(std::move(key)), challenge_types(), deadline};
      IssueOutcome outcome = issuer_->issue(request);
      // The issuer's cleanup is held back until the waiters have their result.
      cleanup = std::move(outcome.cleanup);
      if (outcome.chain) {
        auto ck = std::make_shared<const http::CertifiedKey>(
            http::CertifiedKey{std::move(*outcome.chain), request.key});
        // A failed write is not fatal: the certificate serves from memory.
        (void)cache_.put(entry, certified_key_pem(*ck));
        result = CertPtr(ck);
      } else {
        result = fail(outcome.chain.error());
      }
    }
  }

  std::vector<Done> waiters;
  {
    std::lock_guard lock(mu_);
    Pair& pair = pairs_.at(entry);
    waiters.swap(pair.waiters);
    if (result) {
      pair.state = Pair::State::kHeld;
      pair.cert = *result;
      schedule_renewal_locked(entry, until_renewal(**result));
    } else {
      pair.state = Pair::State::kFailed;
      // The full message is also what the waiters get, matching what handshakes see during the 60
      // s hold.
      pair.failure = "certificate: cannot obtain a certificate for " + quoted(host) + ": " + result.error();
      pair.failed_until = Steady::now() + kFailureHold;
      result = fail(pair.failure);
    }
  }
  for (auto& done : waiters) done(result);
  if (cleanup) cleanup();
}

// Returns at once if the pair is gone, not held, or already renewing. Otherwise renewing stays set
// until finish() clears it, and the held certificate is served meanwhile.
void CertManager::renew(const std::string& entry) {
  std::string host;
  KeyType type;
  CertPtr current;
  {
    std::lock_guard lock(mu_);
    auto it = pairs_.find(entry);
    if (it == pairs_.end() || it->second.state != Pair::State::kHeld || it->second.renewing) return;
    it->second.renewing = true;
    host = it->second.host;
    type = it->second.type;
    current = it->second.cert;
  }
  auto deadline = Steady::now() + kRenewLimit;
  // Each path ends here once. A fresh certificate replaces the held one and sets the timer from
  // its dates; a null one keeps the old certificate and retries after renewal_retry_delay.
  auto finish = [&](CertPtr fresh) {
    std::lock_guard lock(mu_);
    Pair& pair = pairs_.at(entry);
    pair.renewing = false;
    if (fresh) {
      pair.cert = fresh;
      schedule_renewal_locked(entry, until_renewal(*fresh));
    } else {
      schedule_renewal_locked(entry, renewal_retry_delay(random_fraction()));
    }
  };

  // Another process (or an operator) may already have put a newer one there.
  if (auto cached = load_cached(host, type)) {
    auto v = validity_of(cached->chain.front().get());
    // A cached leaf equal to the held one does not count. Only a different leaf that is not yet
    // due replaces it without asking the issuer.
    bool same = X509_cmp(cached->chain.front().get(), current->chain.front().get()) == 0;
    if (v && !same && !renewal_due(*v, settings_.clock())) {
      finish(std::make_shared<const http::CertifiedKey>(std::move(*cached)));
      return;
    }
  }
  // The held key is reused, so only the chain changes.
  IssueRequest request{host, current->key, challenge_types(), deadline};
  IssueOutcome outcome = issuer_->issue(request);
  CertPtr fresh;
  if (outcome.chain) {
    auto ck = std::make_shared<const http::CertifiedKey>(
        http::CertifiedKey{std::move(*outcome.chain), current->key});
    // The chain is adopted only when the cache write succeeds before the deadline; otherwise
    // finish() schedules a retry.
    if (cache_.put(entry, certified_key_pem(*ck), deadline)) fresh = ck;
  }
  finish(fresh);
  if (outcome.cleanup) outcome.cleanup();
}

// The answer is stored under mu_ before the cache write, and a failed write is ignored, so this
// always returns Ok.
Result<Ok, std::string> CertManager::put_http01(const std::string& token,
                                                const std::string& key_authorization) {
  {
    std::lock_guard lock(mu_);
    http01_answers_[token] = key_authorization;
  }
  // The memory copy is what answers; the cache copy is a convenience.
  (void)cache_.put(token + "+http-01", key_authorization);
  return Ok{};
}

void CertManager::remove_http01(const std::string& token) {
  {
    std::lock_guard lock(mu_);
    http01_answers_.erase(token);
  }
  (void)cache_.remove(token + "+http-01");
}

// Only a failed build fails the call. The cache copy lets answer_tls_alpn() answer when memory has
// no certificate for the host.
Result<Ok, std::string> CertManager::put_tls_alpn01(const std::string& host,
                                                    const std::string& key_authorization) {
  auto ck = make_challenge_certificate(host, key_authorization, settings_.clock());
  if (!ck) return fail(ck.error());
  auto cert = std::make_shared<const http::CertifiedKey>(std::move(*ck));
  {
    std::lock_guard lock(mu_);
    tls_alpn_certs_[host] = cert;
  }
  (void)cache_.put(host + "+tls-alpn-01", certified_key_pem(*cert));
  return Ok{};
}

void CertManager::remove_tls_alpn01(const std::string& host) {
  {
    std::lock_guard lock(mu_);
    tls_alpn_certs_.erase(host);
  }
  (void)cache_.remove(host + "+tls-alpn-01");
}

}  // namespace lista::acme
