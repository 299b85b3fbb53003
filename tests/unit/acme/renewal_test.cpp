/*
 * Checks the renewal schedule derived from a certificate's validity: a threshold before expiry,
 * which is a third of the lifetime in the table but capped at 30 days; a start time that adds
 * jitter scaled by a fraction in [0,1); a due test against a given time; and the retry delay after
 * a failed attempt. The functions take the fraction as an argument, so the tests can pin the
 * jitter at its extremes. random_fraction is checked on its own to stay in [0,1).
 */
#include "acme/renewal.hpp"

#include <gtest/gtest.h>

namespace lista::acme {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using days = std::chrono::duration<int64_t, std::ratio<86400>>;

TEST(Renewal, ThresholdAndStartTable) {
  const Clock::time_point t0 = Clock::from_time_t(1700000000);
  struct Row {
    const char* why;
    Clock::duration lifetime;
    Clock::duration threshold;
    Clock::duration max_jitter;
  } rows[] = {
      {"90 days: 30 days before, jitter up to 1 h", days(90), days(30), hours(1)},
      {"5 years: capped at 30 days", days(5 * 365), days(30), hours(1)},
      {"6 days: 2 days before, jitter up to 1 h", days(6), days(2), hours(1)},
      {"120 s: 40 s before, jitter up to 4 s", std::chrono::seconds(120), std::chrono::seconds(40),
       std::chrono::seconds(4)},
  };
  for (const auto& row : rows) {
    Validity v{t0, t0 + row.lifetime};
    EXPECT_EQ(renewal_threshold(v), row.threshold) << row.why;
    EXPECT_EQ(renewal_start(v, 0.0), v.not_after - row.threshold) << row.why;
    // With fraction 0.999999, the start must land between 99% and 100% of the maximum jitter past
    // the threshold point. For a 90-day certificate that is just under an hour after day 60.
    auto latest = renewal_start(v, 0.999999);
    EXPECT_LT(latest, v.not_after - row.threshold + row.max_jitter) << row.why;
    // Scaling by 99 / 100 keeps the lower bound in integer duration arithmetic.
    EXPECT_GT(latest, v.not_after - row.threshold + row.max_jitter * 99 / 100) << row.why;
  }
}

TEST(Renewal, DueOnceThresholdReached) {
  const Clock::time_point t0 = Clock::from_time_t(1700000000);
  Validity v{t0, t0 + days(90)};
  EXPECT_FALSE(renewal_due(v, t0 + days(59)));
  // A 90-day certificate becomes due exactly at day 60, when 30 days remain; a day earlier it is
  // not yet due.
  EXPECT_TRUE(renewal_due(v, t0 + days(60)));
  EXPECT_TRUE(renewal_due(v, t0 + days(100)));  // expired: at once
}

TEST(Renewal, RetryBetween30And60Minutes) {
  EXPECT_EQ(renewal_retry_delay(0.0), minutes(30));
  // The delay grows with the fraction, from 30 minutes up towards, but never reaching, 60 minutes.
  EXPECT_LT(renewal_retry_delay(0.9999), minutes(60));
  EXPECT_GT(renewal_retry_delay(0.9999), minutes(59));
  for (int i = 0; i < 100; ++i) {
    double f = random_fraction();
    EXPECT_GE(f, 0.0);
    EXPECT_LT(f, 1.0);
  }
}

}  // namespace
}  // namespace lista::acme
