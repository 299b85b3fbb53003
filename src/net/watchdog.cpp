#include "net/watchdog.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

namespace lista::net {
namespace asio = boost::asio;

// The armed watchdogs of one event loop, in an intrusive list, and the timer
// that checks them every kSweepPeriod while any is armed. A service of the
// loop's io_context, so it lives exactly as long as the loop.
class WatchdogSweep : public asio::execution_context::service {
 public:
  using key_type = WatchdogSweep;
  static inline asio::execution_context::id id;

  explicit WatchdogSweep(asio::io_context& loop) : service(loop), timer_(loop) {}

  void link(Watchdog* w) {
    w->prev_ = nullptr;
    w->next_ = head_;
    if (head_) head_->prev_ = w;
    head_ = w;
    if (!running_ && !shut_) start();
  }

  void unlink(Watchdog* w) {
    if (cursor_ == w) cursor_ = w->next_;
    if (w->prev_) {
      w->prev_->next_ = w->next_;
    } else {
      head_ = w->next_;
    }
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
  }

 private:
  void shutdown() override {
    shut_ = true;
    timer_.cancel();
  }

  void start() {
    running_ = true;
    timer_.expires_after(Watchdog::kSweepPeriod);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      running_ = false;
      if (!ec) tick();
    });
  }

  // Fires the expired watchdogs. An expiry action may arm or disarm others:
  // the cursor keeps the walk valid.
  void tick() {
    const auto now = Watchdog::Clock::now();
    for (Watchdog* w = head_; w; w = cursor_) {
      cursor_ = w->next_;
      if (w->deadline_ <= now) {
        unlink(w);
        w->armed_ = false;
        if (w->action_) w->action_();
      }
    }
    cursor_ = nullptr;
    if (head_ && !shut_ && !running_) start();
  }

  asio::steady_timer timer_;
  Watchdog* head_ = nullptr;
  Watchdog* cursor_ = nullptr;
  bool running_ = false;
  bool shut_ = false;
};

namespace {
WatchdogSweep& sweep_of(const asio::any_io_executor& ex) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  if (!loop) throw std::logic_error("watchdogs live on an io_context");
  return asio::use_service<WatchdogSweep>(loop->context());
}
}  // namespace

Watchdog::Watchdog(const asio::any_io_executor& ex, std::function<void()> on_expiry)
    : sweep_(&sweep_of(ex)), action_(std::move(on_expiry)) {}

Watchdog::~Watchdog() { disarm(); }

void Watchdog::arm_until(Clock::time_point deadline) {
  deadline_ = deadline;
  if (!armed_) {
    armed_ = true;
    sweep_->link(this);
  }
}

void Watchdog::disarm() {
  if (!armed_) return;
  armed_ = false;
  sweep_->unlink(this);
}

}  // namespace lista::net
