#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "rtc/media/interceptor.hpp"
#include "rtc/rtcp/report_block.hpp"
#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {

// Reception statistics of one remote stream (RFC 3550 appendix A.3 and A.8) and the report
// block they give.
class ReceptionStatistics {
 public:
  ReceptionStatistics(std::uint32_t ssrc, std::uint32_t clockRate) : ssrc_(ssrc), clockRate_(clockRate) {}

  void OnPacket(std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp, common::TimePoint arrival);
  // The middle 32 bits of the NTP time of the peer's latest sender report and when it arrived.
  void OnSenderReport(std::uint32_t ntpMiddle, common::TimePoint arrival);
  bool HasPackets() const { return received_ > 0; }
  // The block for a report sent at `now`; advances the interval that fraction lost covers.
  rtcp::ReportBlock NextBlock(common::TimePoint now);
  std::uint32_t Ssrc() const { return ssrc_; }

 private:
  std::uint32_t ssrc_;
  std::uint32_t clockRate_;

  rtp::SequenceUnwrapper unwrapper_;
  std::int64_t baseSequence_ = 0;
  std::int64_t highestSequence_ = 0;
  std::uint64_t received_ = 0;
  std::int64_t expectedPrior_ = 0;
  std::uint64_t receivedPrior_ = 0;

  bool hasTransit_ = false;
  std::int64_t lastTransit_ = 0;
  double jitter_ = 0;

  std::uint32_t lastSenderReport_ = 0;
  std::optional<common::TimePoint> lastSenderReportArrival_;
};

// Sends one RTCP receiver report (RFC 3550 section 6.4.2) per interval with a block for every
// remote stream that has delivered packets.
class ReceiverReportGenerator final : public Interceptor {
 public:
  // RFC 3550 section 6.2 leaves the interval to the profile; WebRTC stacks report once a second.
  static constexpr std::chrono::seconds kDefaultInterval{1};

  explicit ReceiverReportGenerator(common::Duration interval = kDefaultInterval) : interval_(interval) {}

  void BindRemoteStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindRemoteStream(std::uint32_t ssrc) override;
  void OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now) override;
  void OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                    InterceptorOutput& output) override;
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output) override;
  std::optional<common::TimePoint> NextDeadline() const override { return nextReport_; }

 private:
  struct Stream {
    std::uint32_t feedbackSsrc;
    ReceptionStatistics statistics;
  };
  Stream* FindStream(std::uint32_t ssrc);

  common::Duration interval_;
  std::vector<Stream> streams_;  // at most kMaxRemoteStreams
  std::optional<common::TimePoint> nextReport_;
};

class ReceiverReportGeneratorFactory final : public InterceptorFactory {
 public:
  std::string_view Name() const override { return "receiver report generator"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;
};

}  // namespace rtc::media
