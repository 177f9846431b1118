#include "rtc/rtcp/common_header.hpp"

namespace rtc::rtcp {

std::optional<CommonHeader> ParseCommonHeader(std::span<const std::uint8_t> data) {
  if (data.size() < kCommonHeaderSize) return std::nullopt;
  CommonHeader h;
  h.version = data[0] >> 6;
  h.padding = (data[0] & 0x20) != 0;
  h.count = data[0] & 0x1f;
  h.packetType = data[1];
  h.length = common::ByteReader::LoadU16(data.data() + 2);
  return h;
}

void WriteCommonHeader(const CommonHeader& header, common::ByteWriter& w) {
  w.U8(static_cast<std::uint8_t>(header.version << 6 | (header.padding ? 0x20 : 0) | (header.count & 0x1f)));
  w.U8(header.packetType);
  w.U16(header.length);
}

CommonHeader HeaderFor(PacketType type, std::uint8_t count, std::size_t packet_size) {
  CommonHeader h;
  h.count = count;
  h.packetType = static_cast<std::uint8_t>(type);
  h.length = static_cast<std::uint16_t>(packet_size / 4 - 1);
  return h;
}

}  // namespace rtc::rtcp
