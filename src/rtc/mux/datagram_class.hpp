#pragma once

#include <cstdint>
#include <span>

namespace rtc::mux {

enum class DatagramClass { kStun, kDtls, kRtp, kRtcp, kUnknown };

// RFC 7983 section 7: the first byte tells the protocols that share an ICE component apart.
//
//                  +----------------+
//                  |        [0..3] -+--> forward to STUN
//                  |                |
//                  |      [16..19] -+--> forward to ZRTP
//                  |                |
//      packet -->  |      [20..63] -+--> forward to DTLS
//                  |                |
//                  |      [64..79] -+--> forward to TURN Channel
//                  |                |
//                  |    [128..191] -+--> forward to RTP/RTCP
//                  +----------------+
//
// RTCP is told from RTP by its packet type in the second byte, 192..223 (RFC 5761 section 4).
DatagramClass ClassifyDatagram(std::span<const std::uint8_t> datagram);

}  // namespace rtc::mux
