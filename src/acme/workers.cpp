/*
 * Runs the manager's background work: run() gives each task its own thread, tracked in tasks_, and
 * after() queues delayed tasks in timers_ for the single timer thread. All shared state sits under
 * mu_, with cv_ waking the timer thread on new timers or stop. stop() first joins the timer
 * thread, so no timer can start more tasks, then joins the task threads.
 */
#include "acme/workers.hpp"

#include <vector>

namespace lista::acme {

// timer_thread_ is the last member, so the mutex, map and flags are already built when the thread
// starts.
Workers::Workers() : timer_thread_([this] { timer_loop(); }) {}

Workers::~Workers() { stop(); }

void Workers::reap_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->finished) {
      it->thread.join();  // already returned: joins at once
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::run(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Finished threads are joined on each new run() call, which keeps tasks_ from growing without
  // bound.
  reap_locked();
  auto finished = std::make_shared<bool>(false);
  tasks_.push_back(Task{std::thread([this, task = std::move(task), finished] {
                          task();
                          // The flag is set under mu_ as the thread's last step, so reap_locked
                          // only joins threads that are about to exit.
                          std::lock_guard inner(mu_);
                          *finished = true;
                        }),
                        finished});
}

Workers::TimerId Workers::after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  std::lock_guard lock(mu_);
  // Ids start at 1, so the 0 returned here never names a pending timer and cancel(0) does nothing.
  if (stopping_) return 0;
  TimerId id = next_id_++;
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::make_pair(id, std::move(task)));
  cv_.notify_all();
  return id;
}

void Workers::cancel(TimerId id) {
  std::lock_guard lock(mu_);
  // A timer that already fired or an unknown id is not found, and cancel is then a no-op.
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.first == id) {
      timers_.erase(it);
      return;
    }
  }
}

void Workers::timer_loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (timers_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      // A copy: the map may lose this entry while the lock is released.
      const auto due = first->first;
      cv_.wait_until(lock, due);
      continue;
    }
    auto task = std::move(first->second.second);
    timers_.erase(first);
    // The task runs with the lock released so that it can call run() or after() without
    // deadlocking.
    lock.unlock();
    task();
    lock.lock();
  }
}

void Workers::stop() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mu_);
    // A second call, after the timer thread was joined, returns at once.
    if (stopping_ && !timer_thread_.joinable()) return;
    stopping_ = true;
    timers_.clear();
    cv_.notify_all();
  }
  if (timer_thread_.joinable()) timer_thread_.join();
  {
    std::lock_guard lock(mu_);
    // Task threads are joined outside the lock because each one takes mu_ to set its finished
    // flag.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
}

}  // namespace lista::acme
