#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "rtc/rtcp/common_header.hpp"

namespace rtc::rtcp {

// draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1.
inline constexpr std::uint8_t kTransportWideFeedbackFormat = 15;
inline constexpr std::int64_t kReferenceTimeUnitUs = 64'000;
inline constexpr std::int64_t kReceiveDeltaUnitUs = 250;
// Bounds the packets one built feedback may describe (its status symbols are laid out on the
// stack); a feedback sent every 100 ms covers far fewer.
inline constexpr std::size_t kMaxFeedbackStatusCount = 4096;

struct PacketArrival {
  std::uint16_t sequence = 0;
  std::int64_t arrivalUs = 0;  // in the receiver's time base

  friend bool operator==(const PacketArrival&, const PacketArrival&) = default;
};

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|  FMT=15 |    PT=205     |           length              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                     SSRC of packet sender                     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                      SSRC of media source                     |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      base sequence number     |      packet status count      |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                 reference time                | fb pkt. count |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |          packet chunk         |         packet chunk          |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// .                                                               .
// |         packet chunk          |  recv delta   |  recv delta   |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// .                                                               .
// |           recv delta          |  recv delta   | zero padding  |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// Chunks: run length |0|S(2)|run(13)|, or status vector |1|s|14 bits| holding 14 one-bit or
// 7 two-bit symbols (0 not received, 1 small delta of one byte, 2 large or negative delta of
// two signed bytes). Deltas are in 250 us units, the first from the reference time (64 ms
// units, signed 24 bits), each next from the previous received packet.
struct TransportWideFeedback {
  std::uint32_t senderSsrc = 0;
  std::uint32_t mediaSsrc = 0;
  std::uint16_t baseSequence = 0;
  std::uint16_t statusCount = 0;
  std::int32_t referenceTime = 0;  // in kReferenceTimeUnitUs
  std::uint8_t feedbackCount = 0;
  // The received packets in sequence order; packets of the status range missing here were not
  // received. Refers to the caller's arrivals when building, to the parse storage when parsed.
  std::span<const PacketArrival> received;

  // Describes `arrivals` (received packets, in sequence order, wrap-aware, no repeats): the base
  // is the first sequence, the range ends at the last, the reference time is the first arrival
  // rounded down to 64 ms. Nullopt when empty, out of order or longer than the bound.
  static std::optional<TransportWideFeedback> FromArrivals(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                                                           std::uint8_t feedbackCount,
                                                           std::span<const PacketArrival> arrivals);
  // Fills `storage` with the received packets; nullopt on malformed input or when more packets
  // were received than `storage` holds.
  static std::optional<TransportWideFeedback> Parse(const PacketView& packet,
                                                    std::span<PacketArrival> storage);

  // 0 when the packets cannot be encoded (a delta beyond the signed 16-bit range, a packet
  // outside the status range, too many statuses).
  std::size_t Size() const;
  std::size_t Write(std::span<std::uint8_t> out) const;
};

}  // namespace rtc::rtcp
