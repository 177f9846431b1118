#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"

namespace rtc::rtcp {

// RFC 3550 section 12.1 and RFC 4585 section 6.1.
enum class PacketType : std::uint8_t {
  kSenderReport = 200,
  kReceiverReport = 201,
  kSourceDescription = 202,
  kGoodbye = 203,
  kApplication = 204,
  kTransportFeedback = 205,
  kPayloadFeedback = 206,
};

inline constexpr std::uint8_t kRtcpVersion = 2;
inline constexpr std::size_t kCommonHeaderSize = 4;
// The 5-bit count field bounds report blocks and SDES chunks.
inline constexpr std::size_t kMaxCount = 31;

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P| count/FMT |       PT      |             length            |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// RFC 3550 section 6.4.1: length is the packet's size in 32-bit words minus one.
struct CommonHeader {
  std::uint8_t version = kRtcpVersion;
  bool padding = false;
  std::uint8_t count = 0;  // reception report count, source count or feedback message type
  std::uint8_t packetType = 0;
  std::uint16_t length = 0;

  std::size_t PacketSize() const { return (std::size_t{length} + 1) * 4; }
};

// Reads the four header bytes; checks nothing but that they are present.
std::optional<CommonHeader> ParseCommonHeader(std::span<const std::uint8_t> data);
void WriteCommonHeader(const CommonHeader& header, common::ByteWriter& w);
// Header for a packet without padding of `packet_size` bytes (a multiple of 4, at least 4).
CommonHeader HeaderFor(PacketType type, std::uint8_t count, std::size_t packet_size);

// One packet of a compound datagram, already checked to lie within it.
struct PacketView {
  CommonHeader header;
  std::span<const std::uint8_t> bytes;  // the whole packet, header and padding included
  std::span<const std::uint8_t> body;   // after the common header, padding excluded
};

}  // namespace rtc::rtcp
