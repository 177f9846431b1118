#include "rtc/rtcp/picture_loss_indication.hpp"

namespace rtc::rtcp {

std::optional<PictureLossIndication> PictureLossIndication::Parse(const PacketView& packet) {
  if (packet.header.packetType != static_cast<std::uint8_t>(PacketType::kPayloadFeedback) ||
      packet.header.count != kPictureLossFormat || packet.body.size() < 8) {
    return std::nullopt;
  }
  common::ByteReader r(packet.body);
  PictureLossIndication pli;
  pli.senderSsrc = *r.U32();
  pli.mediaSsrc = *r.U32();
  return pli;
}

std::size_t PictureLossIndication::Write(std::span<std::uint8_t> out) const {
  common::ByteWriter w(out);
  WriteCommonHeader(HeaderFor(PacketType::kPayloadFeedback, kPictureLossFormat, Size()), w);
  w.U32(senderSsrc);
  w.U32(mediaSsrc);
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtcp
