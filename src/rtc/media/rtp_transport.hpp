#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/hot_addresses.hpp"
#include "rtc/mux/datagram_size.hpp"

namespace rtc::media {

// Where a bound stream's finished RTP packets go; the peer connection implements it (SRTP
// protect in place, then one datagram on the selected path, or a silent drop while no keys exist).
// `buffer` holds the packet in its first `length` bytes and has room after it for the SRTP
// trailer; the callee may overwrite all of it. Called from any thread that writes media.
class RtpTransport {
 public:
  virtual ~RtpTransport() = default;
  virtual void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) = 0;
  // What SendRtp reads for the stream `ssrc`, for a caller that prefetches it before a send.
  virtual void NoteHotAddresses(std::uint32_t /*ssrc*/, common::HotAddresses& /*noted*/) const {}
};

// Room kept after every outgoing RTP packet for the SRTP trailer: the largest authentication tag
// in use (16 bytes, AEAD_AES_128_GCM; CM-SHA1-80 needs 10). The transport that protects in place
// asserts that it suffices.
inline constexpr std::size_t kSrtpTrailerRoom = 16;
// The largest RTP packet a track sends or a resend repeats: protected, it fills the largest
// datagram a peer's path takes. The playout-delay extension added on the way out stays within it:
// a source packet with no room for it goes without.
inline constexpr std::size_t kMaxRtpPacketSize = mux::kMaxDatagramSize - kSrtpTrailerRoom;
// Room kept after every outgoing RTCP compound packet for the SRTCP trailer: the largest tag and
// the 4-byte SRTCP index (RFC 3711 section 3.4).
inline constexpr std::size_t kSrtcpTrailerRoom = 20;
// The largest compound RTCP packet an interceptor may hand to InterceptorOutput::SendRtcp.
inline constexpr std::size_t kMaxRtcpPacketSize = mux::kMaxDatagramSize - kSrtcpTrailerRoom;

}  // namespace rtc::media
