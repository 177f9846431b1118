#include "rtc/pc/latch.hpp"

namespace rtc::pc {

void Latch::Wait() const {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return done_; });
}

bool Latch::WaitUntil(common::TimePoint deadline) const {
  std::unique_lock lock(mu_);
  return released_.wait_until(lock, deadline, [this] { return done_; });
}

bool Latch::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void Latch::Release() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  released_.notify_all();
}

}  // namespace rtc::pc
