#include "rtc/srtp/replay_window.hpp"

namespace rtc::srtp {

ReplayWindow::Verdict ReplayWindow::Check(std::uint64_t index) const {
  if (!started_ || index > highest_) return Verdict::kFresh;
  const std::uint64_t age = highest_ - index;
  if (age >= kSize) return Verdict::kTooOld;
  return seen_.test(age) ? Verdict::kReplayed : Verdict::kFresh;
}

void ReplayWindow::Accept(std::uint64_t index) {
  if (!started_) {
    started_ = true;
    highest_ = index;
    seen_.reset();
    seen_.set(0);
    return;
  }
  if (index > highest_) {
    const std::uint64_t advance = index - highest_;
    if (advance >= kSize) {
      seen_.reset();
    } else {
      seen_ <<= advance;
    }
    seen_.set(0);
    highest_ = index;
    return;
  }
  seen_.set(highest_ - index);
}

}  // namespace rtc::srtp
