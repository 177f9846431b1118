#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/hot_addresses.hpp"
#include "common/result.hpp"
#include "rtc/srtp/key_derivation.hpp"
#include "rtc/srtp/profile.hpp"

namespace rtc::srtp {

// One SRTP packet as the cipher sees it: `packet` is header then payload, contiguous.
struct RtpUnit {
  std::span<std::uint8_t> packet;
  std::size_t headerLength;
  std::uint32_t ssrc;
  std::uint64_t index;  // 48-bit ROC || SEQ
};

// One SRTCP packet without its trailer: the 8-byte header and sender SSRC, then the body.
struct RtcpUnit {
  std::span<std::uint8_t> packet;
  std::uint32_t ssrc;
  std::uint32_t index;                         // 31-bit SRTCP index
  std::span<const std::uint8_t, 4> indexWord;  // E || SRTCP index, as sent
};

// The per-profile cryptographic transform, keyed once with both protocols' session keys. The
// caller does framing, indexes and replay; the transform only encrypts and tags in place.
class Transform {
 public:
  virtual ~Transform() = default;

  virtual bool ProtectRtp(const RtpUnit& unit, std::span<std::uint8_t> tag) = 0;
  // False when the tag does not verify (or the cipher failed); `unit.packet` may then be garbage.
  virtual bool UnprotectRtp(const RtpUnit& unit, std::span<const std::uint8_t> tag) = 0;
  virtual bool ProtectRtcp(const RtcpUnit& unit, std::span<std::uint8_t> tag) = 0;
  virtual bool UnprotectRtcp(const RtcpUnit& unit, std::span<const std::uint8_t> tag) = 0;
  // What ProtectRtp reads: the RTP keys' cipher state.
  virtual void NoteHotAddresses(common::HotAddresses& noted) const = 0;
};

common::Result<std::unique_ptr<Transform>> CreateTransform(Profile profile, const SessionKeys& rtp,
                                                           const SessionKeys& rtcp);

}  // namespace rtc::srtp
