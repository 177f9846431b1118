#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "rtc/rtcp/common_header.hpp"

namespace rtc::rtcp {

// RFC 3550 section 6.5.1.
inline constexpr std::uint8_t kSdesCname = 1;
inline constexpr std::size_t kMaxSdesTextSize = 255;

//         0                   1                   2                   3
//         0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//        +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// header |V=2|P|    SC   |  PT=SDES=202  |             length            |
//        +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// chunk  |                          SSRC/CSRC_1                          |
//   1    +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//        |    CNAME=1    |     length    | user and domain name        ...
//        +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//        |  ... more items, then null octets to the next 32-bit boundary |
//        +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// RFC 3550 section 6.5. Each chunk's item list ends with one to four null octets that also
// align the next chunk. Only CNAME is kept; other items are checked for length and skipped.
struct SdesChunk {
  std::uint32_t ssrc = 0;
  std::string_view cname;  // empty when the chunk carries none; refers into the parsed packet
};

struct SourceDescription {
  std::array<SdesChunk, kMaxCount> chunks{};
  std::uint8_t chunkCount = 0;

  std::span<const SdesChunk> Chunks() const { return std::span(chunks).first(chunkCount); }
  // A single chunk with one CNAME item. The text must outlive the value.
  static SourceDescription WithCname(std::uint32_t ssrc, std::string_view cname);

  static std::optional<SourceDescription> Parse(const PacketView& packet);
  std::size_t Size() const;
  std::size_t Write(std::span<std::uint8_t> out) const;
};

}  // namespace rtc::rtcp
