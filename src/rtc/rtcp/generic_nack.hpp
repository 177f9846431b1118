#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtc/rtcp/common_header.hpp"

namespace rtc::rtcp {

// RFC 4585 section 6.2.1: FMT 1 of transport-layer feedback.
inline constexpr std::uint8_t kGenericNackFormat = 1;
// Bounds the pairs kept from one packet: 64 pairs name up to 1088 packets, more than a
// retransmission history holds. Pairs beyond it are dropped.
inline constexpr std::size_t kMaxNackPairs = 64;

struct NackPair {
  std::uint16_t packetId = 0;     // PID: the first lost sequence number
  std::uint16_t lostBitmask = 0;  // BLP: bit i set means PID + i + 1 is lost too

  friend bool operator==(const NackPair&, const NackPair&) = default;
};

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P| FMT=1   |    PT=205     |          length               |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of packet sender                        |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                  SSRC of media source                         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |            PID                |             BLP               |  (one or more)
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// RFC 4585 sections 6.1 and 6.2.1.
struct GenericNack {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::array<NackPair, kMaxNackPairs> pairs{};
  std::uint8_t pairCount = 0;

  std::span<const NackPair> Pairs() const { return std::span(pairs).first(pairCount); }

  // Packs lost sequence numbers, in order of sending, into PID/BLP pairs. A number that is not
  // within 16 after the current pair's PID opens a new pair. Returns how many numbers of `lost`
  // were packed before the pairs ran out.
  std::size_t AddLost(std::span<const std::uint16_t> lost);

  // Calls fn(sequence) for every sequence number the pairs name, in pair order.
  template <typename F>
  void ForEachLost(F&& fn) const {
    for (const NackPair& p : Pairs()) {
      fn(p.packetId);
      for (unsigned bit = 0; bit < 16; ++bit) {
        if (p.lostBitmask & (1u << bit)) fn(static_cast<std::uint16_t>(p.packetId + bit + 1));
      }
    }
  }

  static std::optional<GenericNack> Parse(const PacketView& packet);
  std::size_t Size() const;
  std::size_t Write(std::span<std::uint8_t> out) const;
};

}  // namespace rtc::rtcp
