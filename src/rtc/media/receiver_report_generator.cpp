#include "rtc/media/receiver_report_generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "rtc/media/rtp_transport.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/rtcp/receiver_report.hpp"
#include "rtc/rtcp/sender_report.hpp"

namespace rtc::media {
namespace {

// RFC 3550 section 6.4.1: cumulative lost is a signed 24-bit field.
constexpr std::int64_t kMaxCumulativeLost = 0x7FFFFF;
constexpr std::int64_t kMinCumulativeLost = -0x800000;
// RFC 3550 section 6.4.1: DLSR is in units of 1/65536 seconds.
constexpr double kDelayUnitsPerSecond = 65536.0;

}  // namespace

void ReceptionStatistics::OnPacket(std::uint16_t sequenceNumber, std::uint32_t rtpTimestamp,
                                   common::TimePoint arrival) {
  std::int64_t extended = unwrapper_.Unwrap(sequenceNumber);
  if (received_ == 0) {
    baseSequence_ = extended;
    highestSequence_ = extended;
    expectedPrior_ = 0;
  }
  highestSequence_ = std::max(highestSequence_, extended);
  ++received_;

  // RFC 3550 appendix A.8: interarrival jitter in timestamp units.
  double arrivalSeconds = std::chrono::duration<double>(arrival.time_since_epoch()).count();
  auto arrivalUnits = static_cast<std::int64_t>(arrivalSeconds * clockRate_);
  std::int64_t transit = static_cast<std::uint32_t>(arrivalUnits) - static_cast<std::int64_t>(rtpTimestamp);
  if (hasTransit_) {
    auto d =
        static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(transit - lastTransit_)));
    jitter_ += (std::abs(d) - jitter_) / 16.0;
  }
  hasTransit_ = true;
  lastTransit_ = transit;
}

void ReceptionStatistics::OnSenderReport(std::uint32_t ntpMiddle, common::TimePoint arrival) {
  lastSenderReport_ = ntpMiddle;
  lastSenderReportArrival_ = arrival;
}

rtcp::ReportBlock ReceptionStatistics::NextBlock(common::TimePoint now) {
  // RFC 3550 appendix A.3.
  std::int64_t expected = highestSequence_ - baseSequence_ + 1;
  std::int64_t lost = expected - static_cast<std::int64_t>(received_);
  std::int64_t expectedInterval = expected - expectedPrior_;
  std::int64_t receivedInterval = static_cast<std::int64_t>(received_ - receivedPrior_);
  std::int64_t lostInterval = expectedInterval - receivedInterval;
  expectedPrior_ = expected;
  receivedPrior_ = received_;

  rtcp::ReportBlock block;
  block.ssrc = ssrc_;
  block.fractionLost = (expectedInterval == 0 || lostInterval <= 0)
                           ? 0
                           : static_cast<std::uint8_t>((lostInterval << 8) / expectedInterval);
  block.cumulativeLost = static_cast<std::int32_t>(std::clamp(lost, kMinCumulativeLost, kMaxCumulativeLost));
  block.extendedHighestSequence = static_cast<std::uint32_t>(highestSequence_);
  block.jitter = static_cast<std::uint32_t>(jitter_);
  if (lastSenderReportArrival_) {
    block.lastSenderReport = lastSenderReport_;
    double delay = std::chrono::duration<double>(now - *lastSenderReportArrival_).count();
    block.delaySinceLastSenderReport = static_cast<std::uint32_t>(delay * kDelayUnitsPerSecond);
  }
  return block;
}

void ReceiverReportGenerator::BindRemoteStream(const StreamInfo& stream, common::TimePoint now) {
  if (FindStream(stream.ssrc) != nullptr || streams_.size() >= kMaxRemoteStreams) return;
  streams_.push_back(Stream{stream.feedbackSsrc, ReceptionStatistics(stream.ssrc, stream.codec.clockRate)});
  if (!nextReport_) nextReport_ = now + interval_;
}

void ReceiverReportGenerator::UnbindRemoteStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const Stream& s) { return s.statistics.Ssrc() == ssrc; });
  if (streams_.empty()) nextReport_.reset();
}

void ReceiverReportGenerator::OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now) {
  if (Stream* stream = FindStream(packet.ssrc))
    stream->statistics.OnPacket(packet.sequenceNumber, packet.timestamp, now);
}

void ReceiverReportGenerator::OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                                           InterceptorOutput&) {
  if (streams_.empty()) return;
  std::array<rtcp::PacketView, kMaxCompoundPackets> packets;
  std::size_t count = rtcp::ParseCompound(compound, packets);
  for (const auto& packet : std::span(packets).first(count)) {
    if (packet.header.packetType != static_cast<std::uint8_t>(rtcp::PacketType::kSenderReport)) continue;
    auto report = rtcp::SenderReport::Parse(packet);
    if (!report) continue;
    if (Stream* stream = FindStream(report->ssrc))
      stream->statistics.OnSenderReport(report->ntpTime.Middle32(), now);
  }
}

void ReceiverReportGenerator::OnTimer(common::TimePoint now, WallClock::time_point,
                                      InterceptorOutput& output) {
  if (!nextReport_ || now < *nextReport_) return;
  rtcp::ReceiverReport report;
  for (auto& stream : streams_) {
    if (!stream.statistics.HasPackets() || report.reportCount == report.reports.size()) continue;
    if (report.reportCount == 0) report.ssrc = stream.feedbackSsrc;
    report.reports[report.reportCount++] = stream.statistics.NextBlock(now);
  }
  if (report.reportCount > 0) {
    std::array<std::uint8_t, rtcp::kCommonHeaderSize + 4 + rtcp::kReportBlockSize * rtcp::kMaxCount> bytes;
    static_assert(sizeof bytes <= kMaxRtcpPacketSize, "a full report must fit one datagram");
    if (std::size_t length = report.Write(bytes); length > 0) output.SendRtcp(std::span(bytes).first(length));
  }
  *nextReport_ += interval_;
  if (*nextReport_ <= now) *nextReport_ = now + interval_;
}

ReceiverReportGenerator::Stream* ReceiverReportGenerator::FindStream(std::uint32_t ssrc) {
  auto it = std::ranges::find_if(streams_, [ssrc](const Stream& s) { return s.statistics.Ssrc() == ssrc; });
  return it == streams_.end() ? nullptr : &*it;
}

common::Result<std::unique_ptr<Interceptor>> ReceiverReportGeneratorFactory::NewInterceptor() const {
  return std::make_unique<ReceiverReportGenerator>();
}

}  // namespace rtc::media
