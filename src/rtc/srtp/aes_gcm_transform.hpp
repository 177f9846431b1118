#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"
#include "rtc/srtp/transform.hpp"

namespace rtc::srtp {

using GcmIv = std::array<std::uint8_t, 12>;

// RFC 7714 sections 8.1 and 9.1: (0x0000 || SSRC || 48-bit index) XOR salt. SRTP's index is
// ROC || SEQ; SRTCP's 31-bit index sits in the low four octets with 0x0000 above it.
GcmIv MakeGcmIv(std::span<const std::uint8_t, 12> salt, std::uint32_t ssrc, std::uint64_t index);

// AEAD_AES_128_GCM (RFC 7714): the RTP header, or the first 8 RTCP octets plus E || SRTCP index,
// is associated data; the rest is encrypted; a 16-octet tag follows the ciphertext.
class AesGcmTransform final : public Transform {
 public:
  static common::Result<std::unique_ptr<Transform>> Create(const SessionKeys& rtp, const SessionKeys& rtcp);
  ~AesGcmTransform() override;

  bool ProtectRtp(const RtpUnit& unit, std::span<std::uint8_t> tag) override;
  bool UnprotectRtp(const RtpUnit& unit, std::span<const std::uint8_t> tag) override;
  bool ProtectRtcp(const RtcpUnit& unit, std::span<std::uint8_t> tag) override;
  bool UnprotectRtcp(const RtcpUnit& unit, std::span<const std::uint8_t> tag) override;
  void NoteHotAddresses(common::HotAddresses& noted) const override;

  struct Keyed;  // one protocol's GCM context, keyed once

 private:
  AesGcmTransform(std::unique_ptr<Keyed> rtp, std::unique_ptr<Keyed> rtcp);
  std::unique_ptr<Keyed> rtp_;
  std::unique_ptr<Keyed> rtcp_;
};

}  // namespace rtc::srtp
