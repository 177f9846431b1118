#include "rtc/rtcp/report_block.hpp"

namespace rtc::rtcp {

namespace {
constexpr std::uint32_t kSignBit24 = 0x800000;
constexpr std::uint32_t kMask24 = 0xffffff;
}  // namespace

ReportBlock ReportBlock::Read(common::ByteReader& r) {
  ReportBlock b;
  b.ssrc = r.U32().value_or(0);
  b.fractionLost = r.U8().value_or(0);
  const std::uint32_t lost = r.U24().value_or(0);
  b.cumulativeLost = static_cast<std::int32_t>((lost ^ kSignBit24)) - static_cast<std::int32_t>(kSignBit24);
  b.extendedHighestSequence = r.U32().value_or(0);
  b.jitter = r.U32().value_or(0);
  b.lastSenderReport = r.U32().value_or(0);
  b.delaySinceLastSenderReport = r.U32().value_or(0);
  return b;
}

void ReportBlock::Write(common::ByteWriter& w) const {
  w.U32(ssrc);
  w.U8(fractionLost);
  w.U24(static_cast<std::uint32_t>(cumulativeLost) & kMask24);
  w.U32(extendedHighestSequence);
  w.U32(jitter);
  w.U32(lastSenderReport);
  w.U32(delaySinceLastSenderReport);
}

}  // namespace rtc::rtcp
