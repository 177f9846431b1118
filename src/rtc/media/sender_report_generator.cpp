#include "rtc/media/sender_report_generator.hpp"

#include <algorithm>

#include "rtc/rtcp/ntp_time.hpp"
#include "rtc/rtcp/sender_report.hpp"
#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {
namespace {

// The wall clock as seconds since 1900 in double precision.
rtcp::NtpTime NtpFromWallclock(WallClock::time_point wallclock) {
  double unixSeconds = std::chrono::duration<double>(wallclock.time_since_epoch()).count();
  return rtcp::NtpTime::FromSecondsSince1900(unixSeconds + static_cast<double>(rtcp::kNtpUnixEpochOffset));
}

}  // namespace

common::Status SenderReportGenerator::Stream::OnRtp(const OutgoingRtp& packet, common::TimePoint now) {
  common::MutexLock lock(mu_);
  ++packets_;
  octets_ += static_cast<std::uint32_t>(packet.payloadSize);
  if (!hasNewest_ || rtp::SequenceNewer(packet.sequenceNumber, newestSequence_)) {
    hasNewest_ = true;
    newestSequence_ = packet.sequenceNumber;
    newestTimestamp_ = packet.timestamp;
    newestWrittenAt_ = now;
  }
  return {};
}

std::array<std::uint8_t, SenderReportGenerator::Stream::kReportSize> SenderReportGenerator::Stream::Report(
    common::TimePoint now, WallClock::time_point wallclock) const {
  std::uint32_t rtpTimestamp;
  std::uint32_t packets;
  std::uint32_t octets;
  {
    common::MutexLock lock(mu_);
    packets = packets_;
    octets = octets_;
    rtpTimestamp = newestTimestamp_;
    if (hasNewest_ && now > newestWrittenAt_) {
      double elapsed = std::chrono::duration<double>(now - newestWrittenAt_).count();
      auto ticks = static_cast<std::uint64_t>(elapsed * clockRate_);
      rtpTimestamp = static_cast<std::uint32_t>(newestTimestamp_ + ticks);
    }
  }

  rtcp::SenderReport report;
  report.ssrc = ssrc_;
  report.ntpTime = NtpFromWallclock(wallclock);
  report.rtpTimestamp = rtpTimestamp;
  report.packetCount = packets;
  report.octetCount = octets;
  std::array<std::uint8_t, kReportSize> bytes{};
  report.Write(bytes);
  return bytes;
}

std::shared_ptr<LocalStreamHook> SenderReportGenerator::BindLocalStream(const StreamInfo& stream,
                                                                        common::TimePoint now) {
  UnbindLocalStream(stream.ssrc);
  auto state = std::make_shared<Stream>(stream.ssrc, stream.codec.clockRate);
  streams_.push_back(state);
  if (!nextReport_) nextReport_ = now + interval_;
  return state;
}

void SenderReportGenerator::UnbindLocalStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const auto& s) { return s->Ssrc() == ssrc; });
  if (streams_.empty()) nextReport_.reset();
}

void SenderReportGenerator::OnTimer(common::TimePoint now, WallClock::time_point wallclock,
                                    InterceptorOutput& output) {
  if (!nextReport_ || now < *nextReport_) return;
  for (const auto& stream : streams_) {
    auto report = stream->Report(now, wallclock);
    output.SendRtcp(report);
  }
  // Keep a steady cadence; after a long stall start over from now instead of bursting.
  *nextReport_ += interval_;
  if (*nextReport_ <= now) *nextReport_ = now + interval_;
}

std::optional<common::TimePoint> SenderReportGenerator::NextDeadline() const { return nextReport_; }

common::Result<std::unique_ptr<Interceptor>> SenderReportGeneratorFactory::NewInterceptor() const {
  return std::make_unique<SenderReportGenerator>();
}

}  // namespace rtc::media
