// Watchdog: a deadline for one I/O step of a connection. When it expires
// before disarm(), it runs the expiry action (closing the socket), which makes
// the pending operation fail.
//
// Arming and disarming are a store and a list link: no timer, no system call,
// no completion handler. The watchdogs of one event loop are checked together
// by that loop's sweep a few times a second, so a deadline fires up to
// kSweepPeriod late. Used only on its connection's event loop (an io_context
// run by one thread); the destructor may also run while that loop is being
// destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

namespace lista::net {

class WatchdogSweep;

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kSweepPeriod{250};

  Watchdog(const boost::asio::any_io_executor& ex, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  template <class Duration>
  void arm(Duration d) {
    arm_until(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }
  void arm_until(Clock::time_point deadline);
  void disarm();

 private:
  friend class WatchdogSweep;
  WatchdogSweep* sweep_;
  std::function<void()> action_;
  Clock::time_point deadline_{};
  Watchdog* prev_ = nullptr;  // links in the sweep's list while armed
  Watchdog* next_ = nullptr;
  bool armed_ = false;
};

}  // namespace lista::net
