#include "rtc/media/receiver_report_tracker.hpp"

#include <algorithm>

#include "rtc/media/interceptor.hpp"
#include "rtc/rtcp/compound.hpp"

namespace rtc::media {
namespace {

// RFC 3550 section 6.4.1: DLSR counts units of 1/65536 s.
constexpr double kDlsrUnitsPerSecond = 65536.0;
// A round trip longer than the remembered reports span cannot be matched honestly.
constexpr double kMaxRoundTripSeconds = 10.0;

bool IsType(const rtcp::PacketView& packet, rtcp::PacketType type) {
  return packet.header.packetType == static_cast<std::uint8_t>(type);
}

}  // namespace

void ReceiverReportTracker::AddLocalStream(MediaKind kind, std::uint32_t ssrc, std::uint32_t clockRate) {
  common::MutexLock lock(mu_);
  if (FindLocked(ssrc) != nullptr) return;
  Stream stream;
  stream.stats.kind = kind;
  stream.stats.ssrc = ssrc;
  stream.clockRate = clockRate;
  streams_.push_back(stream);
}

void ReceiverReportTracker::OnRtcpSent(std::span<const std::uint8_t> compound, common::TimePoint sentAt) {
  std::array<rtcp::PacketView, kMaxCompoundPackets> packets;
  const std::size_t count = rtcp::ParseCompound(compound, packets);
  common::MutexLock lock(mu_);
  for (const auto& packet : std::span(packets).first(count)) {
    if (!IsType(packet, rtcp::PacketType::kSenderReport)) continue;
    auto report = rtcp::SenderReport::Parse(packet);
    if (!report) continue;
    Stream* stream = FindLocked(report->ssrc);
    if (stream == nullptr) continue;
    stream->sent[stream->sentCount % kSentReportHistory] = {report->ntpTime.Middle32(), sentAt};
    ++stream->sentCount;
  }
}

void ReceiverReportTracker::OnRtcpReceived(std::span<const std::uint8_t> compound, common::TimePoint now,
                                           std::uint64_t packetsSent) {
  std::array<rtcp::PacketView, kMaxCompoundPackets> packets;
  const std::size_t count = rtcp::ParseCompound(compound, packets);
  common::MutexLock lock(mu_);
  for (const auto& packet : std::span(packets).first(count)) {
    if (IsType(packet, rtcp::PacketType::kReceiverReport)) {
      if (auto report = rtcp::ReceiverReport::Parse(packet)) {
        for (const auto& block : report->Reports()) ApplyLocked(block, now, packetsSent);
      }
    } else if (IsType(packet, rtcp::PacketType::kSenderReport)) {
      if (auto report = rtcp::SenderReport::Parse(packet)) {
        for (const auto& block : report->Reports()) ApplyLocked(block, now, packetsSent);
      }
    } else if (IsType(packet, rtcp::PacketType::kTransportFeedback) &&
               packet.header.count == rtcp::kGenericNackFormat) {
      if (auto nack = rtcp::GenericNack::Parse(packet); nack && FindLocked(nack->mediaSsrc) != nullptr) {
        std::uint64_t listed = 0;
        nack->ForEachLost([&listed](std::uint16_t) { ++listed; });
        nackedPackets_.fetch_add(listed, std::memory_order_relaxed);
      }
    } else if (IsType(packet, rtcp::PacketType::kPayloadFeedback) &&
               packet.header.count == rtcp::kPictureLossFormat) {
      if (auto pli = rtcp::PictureLossIndication::Parse(packet);
          pli && FindLocked(pli->mediaSsrc) != nullptr) {
        plis_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

void ReceiverReportTracker::ApplyLocked(const rtcp::ReportBlock& block, common::TimePoint now,
                                        std::uint64_t packetsSent) {
  Stream* stream = FindLocked(block.ssrc);
  if (stream == nullptr) return;
  RemoteReceptionStats& stats = stream->stats;
  stats.reported = true;
  ++stats.reports;
  stats.fractionLost = block.fractionLost / 256.0;
  // Duplicates may legitimately drive the count below zero (RFC 3550 section 6.4.1); a count that
  // falls, or exceeds what was sent, is not believed.
  const std::int64_t claimed = std::min<std::int64_t>(std::max<std::int64_t>(block.cumulativeLost, 0),
                                                      static_cast<std::int64_t>(packetsSent));
  stats.cumulativeLost = std::max(stats.cumulativeLost, claimed);
  stats.extendedHighestSequence = block.extendedHighestSequence;
  const double jitter = stream->clockRate == 0 ? 0 : static_cast<double>(block.jitter) / stream->clockRate;
  if (jitter <= std::chrono::duration<double>(kMaxPlausibleJitter).count()) stats.jitterSeconds = jitter;

  // LSR 0: no sender report has reached the remote side yet.
  if (block.lastSenderReport == 0) return;
  const std::size_t kept = std::min(stream->sentCount, kSentReportHistory);
  for (std::size_t i = 0; i < kept; ++i) {
    const SentReport& sent = stream->sent[i];
    if (sent.ntpMiddle != block.lastSenderReport) continue;
    const double elapsed = std::chrono::duration<double>(now - sent.sentAt).count();
    const double roundTrip = elapsed - block.delaySinceLastSenderReport / kDlsrUnitsPerSecond;
    // A DLSR longer than the time since we sent the report is a lie; the sample is dropped.
    if (roundTrip >= 0 && roundTrip <= kMaxRoundTripSeconds) {
      stats.roundTripSeconds = roundTrip;
      roundTrip_->Note(std::chrono::round<common::Duration>(std::chrono::duration<double>(roundTrip)));
    }
    return;
  }
}

std::vector<RemoteReceptionStats> ReceiverReportTracker::Streams() const {
  common::MutexLock lock(mu_);
  std::vector<RemoteReceptionStats> out;
  out.reserve(streams_.size());
  for (const Stream& stream : streams_) out.push_back(stream.stats);
  return out;
}

ReceiverReportTracker::Stream* ReceiverReportTracker::FindLocked(std::uint32_t ssrc) {
  auto it = std::ranges::find_if(streams_, [ssrc](const Stream& s) { return s.stats.ssrc == ssrc; });
  return it == streams_.end() ? nullptr : &*it;
}

}  // namespace rtc::media
