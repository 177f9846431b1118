#include "rtc/media/sender_report_generator.hpp"

#include <algorithm>

#include "common/bytes.hpp"
#include "rtc/rtcp/ntp_time.hpp"
#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {
namespace {

// RFC 3550 section 6.4.1 packet type SR.
constexpr std::uint8_t kSenderReportType = 200;

// The wall clock as seconds since 1900 in double precision.
rtcp::NtpTime NtpFromWallclock(WallClock::time_point wallclock) {
  double unixSeconds = std::chrono::duration<double>(wallclock.time_since_epoch()).count();
  return rtcp::NtpTime::FromSecondsSince1900(unixSeconds + static_cast<double>(rtcp::kNtpUnixEpochOffset));
}

}  // namespace

common::Status SenderReportGenerator::Stream::OnRtp(const OutgoingRtp& packet, common::TimePoint now) {
  std::lock_guard lock(mu_);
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

/*
 RFC 3550 section 6.4.1, sent without report blocks:
        0                   1                   2                   3
        0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
       +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
header |V=2|P|    RC   |   PT=SR=200   |             length            |
       +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
       |                         SSRC of sender                        |
       +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
sender |              NTP timestamp, most significant word             |
info   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
       |             NTP timestamp, least significant word             |
       +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
       |                         RTP timestamp                         |
       +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
       |                     sender's packet count                     |
       +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
       |                      sender's octet count                     |
       +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
*/
std::array<std::uint8_t, SenderReportGenerator::Stream::kReportSize> SenderReportGenerator::Stream::Report(
    common::TimePoint now, WallClock::time_point wallclock) const {
  rtcp::NtpTime ntp = NtpFromWallclock(wallclock);
  std::uint32_t rtpTimestamp;
  std::uint32_t packets;
  std::uint32_t octets;
  {
    std::lock_guard lock(mu_);
    packets = packets_;
    octets = octets_;
    rtpTimestamp = newestTimestamp_;
    if (hasNewest_ && now > newestWrittenAt_) {
      double elapsed = std::chrono::duration<double>(now - newestWrittenAt_).count();
      auto ticks = static_cast<std::uint64_t>(elapsed * clockRate_);
      rtpTimestamp = static_cast<std::uint32_t>(newestTimestamp_ + ticks);
    }
  }

  std::array<std::uint8_t, kReportSize> report{};
  common::ByteWriter writer(report);
  writer.U8(0x80);  // V=2, P=0, RC=0
  writer.U8(kSenderReportType);
  writer.U16(kReportSize / 4 - 1);  // length in 32-bit words minus one
  writer.U32(ssrc_);
  writer.U32(ntp.seconds);
  writer.U32(ntp.fraction);
  writer.U32(rtpTimestamp);
  writer.U32(packets);
  writer.U32(octets);
  return report;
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
