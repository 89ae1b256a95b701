#pragma once
// What a test observes from other threads, guarded by one lock and waited
// on with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kelvo::test {

class Observed {
 public:
  // Runs `f` under the lock, then wakes the waiters.
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }
  // True once `pred` holds (checked under the lock); false after `timeout`.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, std::move(pred));
  }
  std::mutex& mutex() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace kelvo::test
