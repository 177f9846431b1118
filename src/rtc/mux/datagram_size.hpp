#pragma once

#include <cstddef>

namespace rtc::mux {

// The most UDP payload any datagram to a peer carries: the 1,280-byte minimum MTU of IPv6
// (RFC 8200 section 5) less the 40-byte IPv6 and 8-byte UDP headers. A datagram within it crosses
// every IPv6 path, and every IPv4 path of at least 1,260 bytes, without fragmenting, which a
// tunnel or VPN between us and a viewer would otherwise do (or refuse) for each media packet.
// STUN, DTLS and SRTP/SRTCP all size their datagrams from this.
inline constexpr std::size_t kMaxDatagramSize = 1232;

}  // namespace rtc::mux
