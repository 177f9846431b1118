#pragma once

#include <memory>

#include "common/result.hpp"
#include "rtc/srtp/transform.hpp"

namespace rtc::srtp {

// AES_CM_128_HMAC_SHA1_80 (RFC 3711 sections 4.1.1 and 4.2.1): AES-128 counter mode over the
// payload, then HMAC-SHA1 over the authenticated portion (and the ROC for SRTP), cut to 80 bits.
class AesCmHmacSha1Transform final : public Transform {
 public:
  static common::Result<std::unique_ptr<Transform>> Create(const SessionKeys& rtp, const SessionKeys& rtcp);
  ~AesCmHmacSha1Transform() override;

  bool ProtectRtp(const RtpUnit& unit, std::span<std::uint8_t> tag) override;
  bool UnprotectRtp(const RtpUnit& unit, std::span<const std::uint8_t> tag) override;
  bool ProtectRtcp(const RtcpUnit& unit, std::span<std::uint8_t> tag) override;
  bool UnprotectRtcp(const RtcpUnit& unit, std::span<const std::uint8_t> tag) override;
  void NoteHotAddresses(common::HotAddresses& noted) const override;

  struct Keyed;  // one protocol's cipher and MAC, keyed once

 private:
  AesCmHmacSha1Transform(std::unique_ptr<Keyed> rtp, std::unique_ptr<Keyed> rtcp);
  std::unique_ptr<Keyed> rtp_;
  std::unique_ptr<Keyed> rtcp_;
};

}  // namespace rtc::srtp
