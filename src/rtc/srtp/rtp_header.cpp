#include "rtc/srtp/rtp_header.hpp"

#include "common/bytes.hpp"

namespace rtc::srtp {

std::optional<RtpHeaderInfo> ReadRtpHeader(std::span<const std::uint8_t> packet) {
  constexpr std::size_t kFixedHeader = 12;
  constexpr std::uint8_t kVersion2 = 2;
  if (packet.size() < kFixedHeader || packet[0] >> 6 != kVersion2) return std::nullopt;
  const std::size_t csrcCount = packet[0] & 0x0f;
  const bool hasExtension = (packet[0] & 0x10) != 0;
  std::size_t length = kFixedHeader + 4 * csrcCount;
  if (hasExtension) {
    if (packet.size() < length + 4) return std::nullopt;
    length += 4 + 4 * std::size_t{common::ByteReader::LoadU16(packet.data() + length + 2)};
  }
  if (length > packet.size()) return std::nullopt;
  return RtpHeaderInfo{.length = length,
                       .sequenceNumber = common::ByteReader::LoadU16(packet.data() + 2),
                       .ssrc = common::ByteReader::LoadU32(packet.data() + 8)};
}

}  // namespace rtc::srtp
