#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "rtc/media/interceptor.hpp"

namespace rtc::media {

struct PliGeneratorOptions {
  // How often a keyframe is requested from every stream that negotiated "nack pli".
  common::Duration interval = std::chrono::seconds(3);
};

// Requests keyframes from the peer's streams that negotiated "nack pli" with RFC 4585 Picture
// Loss Indications: one as soon as such a stream arrives, then one per interval.
class PliGenerator final : public Interceptor {
 public:
  explicit PliGenerator(PliGeneratorOptions options = {}) : options_(options) {}

  void BindRemoteStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindRemoteStream(std::uint32_t ssrc) override;
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output) override;
  std::optional<common::TimePoint> NextDeadline() const override;

 private:
  struct Stream {
    std::uint32_t ssrc;
    std::uint32_t feedbackSsrc;
    bool firstPending;  // the at-once request has not gone out yet
  };
  static void SendPli(const Stream& stream, InterceptorOutput& output);

  PliGeneratorOptions options_;
  std::vector<Stream> streams_;  // at most kMaxRemoteStreams
  std::optional<common::TimePoint> nextPeriodic_;
  std::optional<common::TimePoint> firstDue_;
};

class PliGeneratorFactory final : public InterceptorFactory {
 public:
  explicit PliGeneratorFactory(PliGeneratorOptions options = {}) : options_(options) {}
  std::string_view Name() const override { return "periodic PLI generator"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;

 private:
  PliGeneratorOptions options_;
};

}  // namespace rtc::media
