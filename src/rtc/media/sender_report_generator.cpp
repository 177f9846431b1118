#include "rtc/media/sender_report_generator.hpp"

#include <algorithm>
#include <thread>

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
  constexpr auto kRelaxed = std::memory_order_relaxed;
  const std::uint32_t version = version_.load(kRelaxed);
  version_.store(version + 1, kRelaxed);
  std::atomic_thread_fence(std::memory_order_release);
  packets_.store(packets_.load(kRelaxed) + 1, kRelaxed);
  octets_.store(octets_.load(kRelaxed) + static_cast<std::uint32_t>(packet.payloadSize), kRelaxed);
  if (!hasNewest_.load(kRelaxed) ||
      rtp::SequenceNewer(packet.sequenceNumber, newestSequence_.load(kRelaxed))) {
    hasNewest_.store(true, kRelaxed);
    newestSequence_.store(packet.sequenceNumber, kRelaxed);
    newestTimestamp_.store(packet.timestamp, kRelaxed);
    newestWrittenAt_.store(now.time_since_epoch().count(), kRelaxed);
  }
  version_.store(version + 2, std::memory_order_release);
  return {};
}

SenderReportGenerator::Stream::Counts SenderReportGenerator::Stream::Snapshot() const {
  constexpr auto kRelaxed = std::memory_order_relaxed;
  Counts counts;
  for (;;) {
    const std::uint32_t before = version_.load(std::memory_order_acquire);
    if (before % 2 == 0) {
      counts.packets = packets_.load(kRelaxed);
      counts.octets = octets_.load(kRelaxed);
      counts.hasNewest = hasNewest_.load(kRelaxed);
      counts.newestSequence = newestSequence_.load(kRelaxed);
      counts.newestTimestamp = newestTimestamp_.load(kRelaxed);
      counts.newestWrittenAt = common::TimePoint(common::Duration(newestWrittenAt_.load(kRelaxed)));
      std::atomic_thread_fence(std::memory_order_acquire);
      if (version_.load(kRelaxed) == before) return counts;
    }
    std::this_thread::yield();
  }
}

std::array<std::uint8_t, SenderReportGenerator::Stream::kReportSize> SenderReportGenerator::Stream::Report(
    common::TimePoint now, WallClock::time_point wallclock) const {
  const Counts counts = Snapshot();
  std::uint32_t rtpTimestamp = counts.newestTimestamp;
  if (counts.hasNewest && now > counts.newestWrittenAt) {
    double elapsed = std::chrono::duration<double>(now - counts.newestWrittenAt).count();
    auto ticks = static_cast<std::uint64_t>(elapsed * clockRate_);
    rtpTimestamp = static_cast<std::uint32_t>(counts.newestTimestamp + ticks);
  }

  rtcp::SenderReport report;
  report.ssrc = ssrc_;
  report.ntpTime = NtpFromWallclock(wallclock);
  report.rtpTimestamp = rtpTimestamp;
  report.packetCount = counts.packets;
  report.octetCount = counts.octets;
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
