/*
 * Turns a viewer's cumulative receiver reports into loss fractions, one per window of enough
 * packets, and those fractions into switches between the whole stream and key frames only.
 */
#include "sidecar/video_mode_controller.hpp"

#include <algorithm>

namespace sidecar {

using rtc::media::VideoMode;

std::optional<double> LossWindow::Close(std::int64_t cumulativeLost, std::uint32_t extendedHighestSequence) {
  const Start now{cumulativeLost, extendedHighestSequence};
  if (!start_) {
    start_ = now;
    return std::nullopt;
  }
  // Modulo 2^32, as the count wraps; a report that goes back is not believed, and starts anew.
  const auto expected = static_cast<std::int32_t>(extendedHighestSequence - start_->extendedHighestSequence);
  if (expected < 0) start_ = now;
  if (expected < static_cast<std::int32_t>(kMinPackets)) return std::nullopt;
  // Duplicates can lower the cumulative count, so this may be negative; the clamp makes that 0.
  // With 6 lost of 40 expected the result is 0.15.
  const auto lost = static_cast<double>(cumulativeLost - start_->cumulativeLost);
  start_ = now;
  return std::clamp(lost / expected, 0.0, 1.0);
}

std::optional<VideoMode> VideoModeController::OnReport(double fractionLost, bool resendsRefused,
                                                       common::TimePoint now) {
  if (mode_ == VideoMode::kFull) {
    heavyReports_ = fractionLost >= kHeavyLoss || resendsRefused ? heavyReports_ + 1 : 0;
    if (heavyReports_ < (Probing(now) ? kHeavyReportsToEndProbe : kHeavyReportsToFallBack))
      return std::nullopt;
    heavyReports_ = 0;
    const bool probeFailed = lastProbe_ && now - *lastProbe_ < kRepeatWindow;
    // Fall backs that each follow a failed probe hold 8, 16, 32, then 60 seconds, as 64 is capped.
    hold_ = probeFailed ? std::min(hold_ * 2, kMaxHold) : kFirstHold;
    lastFallBack_ = now;
    mode_ = VideoMode::kKeyFrames;
    return mode_;
  }
  // lastFallBack_ is set before the mode leaves kFull, so it has a value here.
  if (now - *lastFallBack_ < hold_ || fractionLost >= kLowLoss || resendsRefused) return std::nullopt;
  mode_ = VideoMode::kFull;
  lastProbe_ = now;
  return mode_;
}

}  // namespace sidecar
