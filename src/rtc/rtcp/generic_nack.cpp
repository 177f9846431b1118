#include "rtc/rtcp/generic_nack.hpp"

namespace rtc::rtcp {

namespace {
constexpr std::size_t kSsrcPairSize = 8;  // sender and media source SSRC
constexpr std::uint16_t kBitmaskSpan = 16;
}  // namespace

std::size_t GenericNack::AddLost(std::span<const std::uint16_t> lost) {
  std::size_t packed = 0;
  for (std::uint16_t seq : lost) {
    if (pairCount > 0) {
      NackPair& last = pairs[pairCount - 1];
      const std::uint16_t offset = static_cast<std::uint16_t>(seq - last.packetId);
      if (offset == 0) {
        ++packed;
        continue;
      }
      if (offset <= kBitmaskSpan) {
        last.lostBitmask = static_cast<std::uint16_t>(last.lostBitmask | 1u << (offset - 1));
        ++packed;
        continue;
      }
    }
    if (pairCount == kMaxNackPairs) break;
    pairs[pairCount++] = {seq, 0};
    ++packed;
  }
  return packed;
}

std::optional<GenericNack> GenericNack::Parse(const PacketView& packet) {
  if (packet.header.packetType != static_cast<std::uint8_t>(PacketType::kTransportFeedback) ||
      packet.header.count != kGenericNackFormat || packet.body.size() < kSsrcPairSize + 4) {
    return std::nullopt;
  }
  common::ByteReader r(packet.body);
  GenericNack nack;
  nack.senderSsrc = *r.U32();
  nack.mediaSsrc = *r.U32();
  while (r.Remaining() >= 4 && nack.pairCount < kMaxNackPairs) {
    NackPair& p = nack.pairs[nack.pairCount++];
    p.packetId = *r.U16();
    p.lostBitmask = *r.U16();
  }
  return nack;
}

std::size_t GenericNack::Size() const {
  return kCommonHeaderSize + kSsrcPairSize + std::size_t{pairCount} * 4;
}

std::size_t GenericNack::Write(std::span<std::uint8_t> out) const {
  if (pairCount == 0 || pairCount > kMaxNackPairs) return 0;
  common::ByteWriter w(out);
  WriteCommonHeader(HeaderFor(PacketType::kTransportFeedback, kGenericNackFormat, Size()), w);
  w.U32(senderSsrc);
  w.U32(mediaSsrc);
  for (const NackPair& p : Pairs()) {
    w.U16(p.packetId);
    w.U16(p.lostBitmask);
  }
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtcp
