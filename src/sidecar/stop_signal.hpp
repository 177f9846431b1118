#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sidecar {

// A one-shot signal without value: raising it wakes every waiter at once and it stays raised.
class StopSignal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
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
};

}  // namespace sidecar
