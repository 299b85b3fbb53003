// Watchdog: a deadline for one I/O step of a connection. When it expires
// before disarm(), it runs the expiry action (closing the socket), which makes
// the pending operation fail. Lives on the connection's event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace lista::net {

class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor ex, std::function<void()> on_expiry)
      : timer_(std::make_shared<boost::asio::steady_timer>(ex)),
        action_(std::make_shared<std::function<void()>>(std::move(on_expiry))) {}
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  template <class Duration>
  void arm(Duration d) {
    timer_->expires_after(d);
    std::weak_ptr<std::function<void()>> action = action_;
    timer_->async_wait([action](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto a = action.lock()) (*a)();
    });
  }
  void disarm() { timer_->cancel(); }

 private:
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::shared_ptr<std::function<void()>> action_;
};

}  // namespace lista::net
