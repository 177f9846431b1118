#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtc/rtcp/common_header.hpp"
#include "rtc/rtcp/report_block.hpp"

namespace rtc::rtcp {

//         0                   1                   2                   3
//         0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//        +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// header |V=2|P|    RC   |   PT=RR=201   |             length            |
//        +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//        |                     SSRC of packet sender                     |
//        +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//        |                 report blocks (RC x 24 bytes)                 |
//        +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//        |                  profile-specific extensions                  |
// RFC 3550 section 6.4.2. Profile-specific extensions are skipped on parse, never written.
struct ReceiverReport {
  std::uint32_t ssrc = 0;
  std::array<ReportBlock, kMaxCount> reports{};
  std::uint8_t reportCount = 0;

  std::span<const ReportBlock> Reports() const { return std::span(reports).first(reportCount); }

  static std::optional<ReceiverReport> Parse(const PacketView& packet);
  std::size_t Size() const;
  std::size_t Write(std::span<std::uint8_t> out) const;
};

}  // namespace rtc::rtcp
