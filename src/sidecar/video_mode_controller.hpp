#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"
#include "rtc/media/key_frame_thinning.hpp"

namespace sidecar {

// The fraction of a viewer's video lost between two of its reports, from their cumulative counts.
// A report's own fraction covers whatever stretch lay since the one before, and libwebrtc sends
// one with every NACK: on a path losing 1 % a single report may say a third, on one losing half
// the next may say nothing. A window is judged once it spans kMinPackets.
class LossWindow {
 public:
  static constexpr std::uint32_t kMinPackets = 20;

  // The report's cumulative lost and extended highest sequence number. Returns the fraction lost
  // since the window opened when it spans enough packets, and opens the next one there.
  std::optional<double> Close(std::int64_t cumulativeLost, std::uint32_t extendedHighestSequence);

 private:
  struct Start {
    std::int64_t cumulativeLost;
    std::uint32_t extendedHighestSequence;
  };
  std::optional<Start> start_;
};

// Decides, from the loss of one viewer's video between its receiver reports (a LossWindow's),
// whether it is sent the whole stream or audio plus key frames. A viewer that loses heavily in
// two windows in a row cannot take the stream: it falls back. So does one whose resend budget ran
// out within each of two windows in a row: its reports may show little loss (repairs arriving in
// time count as received), but it needs more repairs than its share, and the share is what keeps
// its first sends flowing. After a hold it is probed with the whole stream again, if its loss has
// fallen meanwhile; within its first seconds a probe ends at the first heavy window, since each
// window of a path that cannot take the stream costs the viewer its audio too. A fall back within
// a minute of a probe (the probe failed) doubles the hold, so a path that never takes the stream
// is probed ever more rarely. No clock or I/O of its own: the report task feeds it every window.
class VideoModeController {
 public:
  static constexpr double kHeavyLoss = 0.10;
  static constexpr int kHeavyReportsToFallBack = 2;
  static constexpr int kHeavyReportsToEndProbe = 1;
  // How long after a probe one report of heavy loss ends it.
  static constexpr common::Duration kProbeTrial = std::chrono::seconds(4);
  // A viewer on key frames only is probed again only once its own loss is below this.
  static constexpr double kLowLoss = 0.02;
  static constexpr common::Duration kFirstHold = std::chrono::seconds(8);
  static constexpr common::Duration kMaxHold = std::chrono::seconds(60);
  static constexpr common::Duration kRepeatWindow = std::chrono::minutes(1);

  // A new report, arrived at `now`, with the fraction of the viewer's video lost since the last
  // one judged (a LossWindow's), and whether the resend budget refused the viewer a repair since
  // then. Returns the new mode when this report changes it.
  std::optional<rtc::media::VideoMode> OnReport(double fractionLost, bool resendsRefused,
                                                common::TimePoint now);
  rtc::media::VideoMode Mode() const { return mode_; }
  common::Duration Hold() const { return hold_; }
  // Within a probe's trial, when each report counts: the report task looks more often.
  bool Probing(common::TimePoint now) const { return lastProbe_ && now - *lastProbe_ < kProbeTrial; }

 private:
  rtc::media::VideoMode mode_ = rtc::media::VideoMode::kFull;
  int heavyReports_ = 0;
  common::Duration hold_ = kFirstHold;
  std::optional<common::TimePoint> lastFallBack_;
  std::optional<common::TimePoint> lastProbe_;
};

}  // namespace sidecar
