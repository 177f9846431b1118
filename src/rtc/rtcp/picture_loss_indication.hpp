#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtc/rtcp/common_header.hpp"

namespace rtc::rtcp {

// RFC 4585 section 6.3.1: FMT 1 of payload-specific feedback.
inline constexpr std::uint8_t kPictureLossFormat = 1;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P| FMT=1   |    PT=206     |          length=2             |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of packet sender                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of media source                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// RFC 4585 section 6.3.1: no feedback control information.
struct PictureLossIndication {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;

  static std::optional<PictureLossIndication> Parse(const PacketView& packet);
  std::size_t Size() const { return kCommonHeaderSize + 8; }
  std::size_t Write(std::span<std::uint8_t> out) const;
};

}  // namespace rtc::rtcp
