/*
 * Computes when a certificate should be renewed and how long to wait after a failure.
 * renewal_threshold is shared by renewal_start and renewal_due; only renewal_start adds jitter, so
 * a certificate counts as due up to one jitter span before its scheduled start. For a 90-day
 * certificate the threshold is 30 days and the jitter span 1 hour.
 */
#include "acme/renewal.hpp"

#include <algorithm>
#include <random>

namespace lista::acme {
namespace {

constexpr Clock::duration kMaxThreshold = std::chrono::hours(24 * 30);
constexpr Clock::duration kMaxJitter = std::chrono::hours(1);
constexpr Clock::duration kRetryBase = std::chrono::minutes(30);

Clock::duration scaled(Clock::duration d, double fraction) {
  // Clamping keeps the added delay between zero and the whole span whatever fraction is passed.
  fraction = std::clamp(fraction, 0.0, 1.0);
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, Clock::period>(static_cast<double>(d.count()) * fraction));
}

}  // namespace

Clock::duration renewal_threshold(const Validity& v) {
  Clock::duration lifetime = v.not_after - v.not_before;
  // Dates in the wrong order give a zero threshold, so renewal is due only from not_after.
  if (lifetime < Clock::duration::zero()) lifetime = Clock::duration::zero();
  return std::min<Clock::duration>(lifetime / 3, kMaxThreshold);
}

Clock::time_point renewal_start(const Validity& v, double fraction) {
  Clock::duration threshold = renewal_threshold(v);
  Clock::duration jitter_span = std::min<Clock::duration>(threshold / 10, kMaxJitter);
  return v.not_after - threshold + scaled(jitter_span, fraction);
}

bool renewal_due(const Validity& v, Clock::time_point now) {
  return now >= v.not_after - renewal_threshold(v);
}

// Gives 30 to 60 minutes: fraction 0.5 yields 45 minutes.
Clock::duration renewal_retry_delay(double fraction) { return kRetryBase + scaled(kRetryBase, fraction); }

double random_fraction() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

}  // namespace lista::acme
