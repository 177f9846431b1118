#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtc/media/interceptor.hpp"
#include "rtc/rtcp/transport_wide_feedback.hpp"
#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {

// Reports the arrival times of the peer's packets that carry the transport-wide sequence number
// (draft-holmer-rmcat-transport-wide-cc-extensions-01) as transport-wide feedback, every interval.
class TwccFeedbackGenerator final : public Interceptor {
 public:
  // The feedback cadence of the draft's reference receiver (section 3.1 leaves it open).
  static constexpr std::chrono::milliseconds kDefaultInterval{100};
  // Arrivals kept between two feedbacks; more are dropped (5000 packets/s at 100 ms).
  static constexpr std::size_t kMaxPendingArrivals = 500;

  explicit TwccFeedbackGenerator(common::Duration interval = kDefaultInterval);

  void BindRemoteStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindRemoteStream(std::uint32_t ssrc) override;
  void OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now) override;
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output) override;
  std::optional<common::TimePoint> NextDeadline() const override { return nextRun_; }

 private:
  struct Stream {
    std::uint32_t ssrc;
    std::uint32_t feedbackSsrc;
    std::uint8_t extensionId;
  };
  struct Arrival {
    std::int64_t sequence;  // unwrapped
    std::int64_t arrivalUs;
  };

  // How many of `arrivals`, from the first, one feedback within kMaxRtcpPacketSize describes.
  std::size_t FittingArrivals(const Stream& stream, std::span<const rtcp::PacketArrival> arrivals) const;

  common::Duration interval_;
  std::vector<Stream> streams_;  // at most kMaxRemoteStreams
  std::optional<common::TimePoint> nextRun_;
  rtp::SequenceUnwrapper unwrapper_;
  std::array<Arrival, kMaxPendingArrivals> pending_{};
  std::size_t pendingCount_ = 0;
  std::uint8_t feedbackCount_ = 0;
  std::array<rtcp::PacketArrival, kMaxPendingArrivals> ordered_{};
  std::unique_ptr<std::uint8_t[]> packetBuffer_;  // one feedback packet, allocated once
};

class TwccFeedbackGeneratorFactory final : public InterceptorFactory {
 public:
  std::string_view Name() const override { return "transport-wide feedback generator"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;
};

}  // namespace rtc::media
