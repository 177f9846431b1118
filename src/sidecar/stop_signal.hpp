#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace sidecar {

// A one-shot signal without value: raising it wakes every waiter at once and it stays raised.
class StopSignal {
 public:
  void Raise() {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
      wake.swap(onRaise_);
    }
    cv_.notify_all();
    for (auto& f : wake) f();
  }
  // Runs `f` once the signal is raised (at once when it already is). For waiters that are timers
  // rather than threads.
  void OnRaise(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!raised_) {
        onRaise_.push_back(std::move(f));
        return;
      }
    }
    f();
  }
  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Waits until `deadline` or the signal; true when the signal is raised.
  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
  std::vector<std::function<void()>> onRaise_;
};

}  // namespace sidecar
