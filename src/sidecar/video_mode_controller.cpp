#include "sidecar/video_mode_controller.hpp"

#include <algorithm>

namespace sidecar {

using rtc::media::VideoMode;

std::optional<VideoMode> VideoModeController::OnReport(double fractionLost, bool resendsRefused,
                                                       common::TimePoint now) {
  if (mode_ == VideoMode::kFull) {
    heavyReports_ = fractionLost >= kHeavyLoss || resendsRefused ? heavyReports_ + 1 : 0;
    if (heavyReports_ < (Probing(now) ? kHeavyReportsToEndProbe : kHeavyReportsToFallBack))
      return std::nullopt;
    heavyReports_ = 0;
    const bool probeFailed = lastProbe_ && now - *lastProbe_ < kRepeatWindow;
    hold_ = probeFailed ? std::min(hold_ * 2, kMaxHold) : kFirstHold;
    lastFallBack_ = now;
    mode_ = VideoMode::kKeyFrames;
    return mode_;
  }
  if (now - *lastFallBack_ < hold_ || fractionLost >= kLowLoss || resendsRefused) return std::nullopt;
  mode_ = VideoMode::kFull;
  lastProbe_ = now;
  return mode_;
}

}  // namespace sidecar
