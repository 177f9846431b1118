#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "rtc/media/interceptor.hpp"
#include "rtc/media/receive_log.hpp"

namespace rtc::media {

// Asks the peer to resend packets missing from its streams that negotiated "nack": every
// interval, one RFC 4585 generic NACK per stream listing the gaps in its last 512 numbers.
class NackGenerator final : public Interceptor {
 public:
  // The NACK cadence WebRTC receivers use; RFC 4585 leaves the timing to the receiver.
  static constexpr std::chrono::milliseconds kDefaultInterval{100};

  explicit NackGenerator(common::Duration interval = kDefaultInterval) : interval_(interval) {}

  void BindRemoteStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindRemoteStream(std::uint32_t ssrc) override;
  void OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now) override;
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output) override;
  std::optional<common::TimePoint> NextDeadline() const override { return nextRun_; }

 private:
  struct Stream {
    std::uint32_t ssrc;
    std::uint32_t feedbackSsrc;
    ReceiveLog log;
  };

  common::Duration interval_;
  std::vector<Stream> streams_;  // at most kMaxRemoteStreams
  std::optional<common::TimePoint> nextRun_;
};

class NackGeneratorFactory final : public InterceptorFactory {
 public:
  std::string_view Name() const override { return "NACK generator"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;
};

}  // namespace rtc::media
