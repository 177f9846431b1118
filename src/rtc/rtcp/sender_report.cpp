#include "rtc/rtcp/sender_report.hpp"

namespace rtc::rtcp {

namespace {
constexpr std::size_t kSenderInfoSize = 24;  // sender SSRC plus the five sender-info words
}  // namespace

std::optional<SenderReport> SenderReport::Parse(const PacketView& packet) {
  if (packet.header.packetType != static_cast<std::uint8_t>(PacketType::kSenderReport)) return std::nullopt;
  const std::size_t count = packet.header.count;
  if (packet.body.size() < kSenderInfoSize + count * kReportBlockSize) return std::nullopt;
  common::ByteReader r(packet.body);
  SenderReport sr;
  sr.ssrc = *r.U32();
  sr.ntpTime.seconds = *r.U32();
  sr.ntpTime.fraction = *r.U32();
  sr.rtpTimestamp = *r.U32();
  sr.packetCount = *r.U32();
  sr.octetCount = *r.U32();
  sr.reportCount = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) sr.reports[i] = ReportBlock::Read(r);
  return sr;
}

std::size_t SenderReport::Size() const {
  return kCommonHeaderSize + kSenderInfoSize + std::size_t{reportCount} * kReportBlockSize;
}

std::size_t SenderReport::Write(std::span<std::uint8_t> out) const {
  if (reportCount > kMaxCount) return 0;
  common::ByteWriter w(out);
  WriteCommonHeader(HeaderFor(PacketType::kSenderReport, reportCount, Size()), w);
  w.U32(ssrc);
  w.U32(ntpTime.seconds);
  w.U32(ntpTime.fraction);
  w.U32(rtpTimestamp);
  w.U32(packetCount);
  w.U32(octetCount);
  for (const ReportBlock& b : Reports()) b.Write(w);
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtcp
