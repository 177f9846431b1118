#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"

namespace rtc::srtp::testing {

// Bytes from hex text; whitespace is ignored so vectors can be laid out as in the RFCs.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
  };
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\n') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  return out;
}

struct RtpShape {
  std::uint8_t csrcCount = 0;
  std::uint16_t extensionWords = 0;  // 0: no header extension
  std::size_t payloadSize = 160;
};

// An RTP packet with a recognisable payload, followed by `room` spare bytes for the trailer.
inline std::vector<std::uint8_t> MakeRtp(std::uint16_t seq, std::uint32_t ssrc, const RtpShape& shape = {},
                                         std::size_t room = 0) {
  std::vector<std::uint8_t> packet(12 + 4 * shape.csrcCount +
                                   (shape.extensionWords ? 4 + 4 * shape.extensionWords : 0) +
                                   shape.payloadSize + room);
  common::ByteWriter w(packet);
  w.U8(static_cast<std::uint8_t>(0x80 | (shape.extensionWords ? 0x10 : 0) | shape.csrcCount));
  w.U8(96);                                                                   // M=0, PT=96
  w.U16(seq);                                                                 // sequence number
  w.U32(0x01000000u + seq * 3000u);                                           // timestamp
  w.U32(ssrc);                                                                // SSRC
  for (std::uint8_t i = 0; i < shape.csrcCount; ++i) w.U32(0xc0000000u + i);  // CSRC list
  if (shape.extensionWords) {
    w.U16(0xbede);                // one-byte header extension profile
    w.U16(shape.extensionWords);  // length in words
    for (std::uint16_t i = 0; i < shape.extensionWords; ++i) w.U32(0x10aa0000u + i);
  }
  for (std::size_t i = 0; i < shape.payloadSize; ++i) w.U8(static_cast<std::uint8_t>(seq + i));
  return packet;
}

inline std::size_t RtpLength(const RtpShape& shape) {
  return 12 + 4 * shape.csrcCount + (shape.extensionWords ? 4 + 4 * shape.extensionWords : 0) +
         shape.payloadSize;
}

// A sender report with one report block, then `room` spare bytes.
inline std::vector<std::uint8_t> MakeSenderReport(std::uint32_t ssrc, std::uint32_t packetCount,
                                                  std::size_t room = 0) {
  std::vector<std::uint8_t> packet(52 + room);
  common::ByteWriter w(packet);
  w.U32(0x81c8000c);                            // V=2, RC=1, PT=SR, length 12 words
  w.U32(ssrc);                                  // sender SSRC
  w.U64(0xe8000000'00000000ull + packetCount);  // NTP timestamp
  w.U32(90000 * packetCount);                   // RTP timestamp
  w.U32(packetCount);                           // sender's packet count
  w.U32(packetCount * 1200);                    // sender's octet count
  w.U32(0x4c756e61);                            // report block: source SSRC
  w.U32(0);                                     // fraction lost, cumulative lost
  w.U32(packetCount);                           // extended highest sequence number
  w.U32(7);                                     // jitter
  w.U32(0);                                     // LSR
  w.U32(0);                                     // DLSR
  return packet;
}
inline constexpr std::size_t kSenderReportLength = 52;

}  // namespace rtc::srtp::testing
