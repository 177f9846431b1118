#include "rtc/pc/gathering_signal.hpp"

namespace rtc::pc {

void GatheringSignal::Wait() const {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return done_; });
}

bool GatheringSignal::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

void GatheringSignal::Release() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  released_.notify_all();
}

}  // namespace rtc::pc
