// Workers: the certificate manager's own threads. run() starts a task on a
// new thread (tasks block on files and the network, never on the caller's
// event loop); after() runs a quick task on the timer thread once a delay
// has passed (timer tasks should only hand work to run()). Safe for
// concurrent use. stop() drops pending timers and joins every thread; it
// must not be called from a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace lista::acme {

class Workers {
 public:
  using TimerId = std::uint64_t;

  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void run(std::function<void()> task);
  TimerId after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  void cancel(TimerId id);
  void stop();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> finished;  // guarded by mu_
  };
  void timer_loop();
  void reap_locked();

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::list<Task> tasks_;  // guarded by mu_
  std::multimap<std::chrono::steady_clock::time_point, std::pair<TimerId, std::function<void()>>>
      timers_;           // guarded by mu_
  TimerId next_id_ = 1;  // guarded by mu_
  std::thread timer_thread_;
};

}  // namespace lista::acme
