// When a held certificate is renewed: from its dates, a threshold of a third
// of its lifetime capped at 30 days before not-after, plus a random delay
// (so that many servers do not ask at the same moment).
#pragma once

#include <chrono>

#include "acme/certificate.hpp"

namespace lista::acme {

// min(lifetime / 3, 30 days).
Clock::duration renewal_threshold(const Validity& v);

// not_after - threshold + random_fraction * min(threshold / 10, 1 hour);
// random_fraction in [0, 1).
Clock::time_point renewal_start(const Validity& v, double random_fraction);

// True once `now` has reached not_after - threshold.
bool renewal_due(const Validity& v, Clock::time_point now);

// Pause after a failed renewal: 30 minutes + random_fraction * 30 minutes.
Clock::duration renewal_retry_delay(double random_fraction);

// A uniform value in [0, 1), from a per-thread generator.
double random_fraction();

}  // namespace lista::acme
