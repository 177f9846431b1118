#include "rtc/rtcp/receiver_report.hpp"

namespace rtc::rtcp {

std::optional<ReceiverReport> ReceiverReport::Parse(const PacketView& packet) {
  if (packet.header.packetType != static_cast<std::uint8_t>(PacketType::kReceiverReport)) return std::nullopt;
  const std::size_t count = packet.header.count;
  if (packet.body.size() < 4 + count * kReportBlockSize) return std::nullopt;
  common::ByteReader r(packet.body);
  ReceiverReport rr;
  rr.ssrc = *r.U32();
  rr.reportCount = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < count; ++i) rr.reports[i] = ReportBlock::Read(r);
  return rr;
}

std::size_t ReceiverReport::Size() const {
  return kCommonHeaderSize + 4 + std::size_t{reportCount} * kReportBlockSize;
}

std::size_t ReceiverReport::Write(std::span<std::uint8_t> out) const {
  if (reportCount > kMaxCount) return 0;
  common::ByteWriter w(out);
  WriteCommonHeader(HeaderFor(PacketType::kReceiverReport, reportCount, Size()), w);
  w.U32(ssrc);
  for (const ReportBlock& b : Reports()) b.Write(w);
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtcp
