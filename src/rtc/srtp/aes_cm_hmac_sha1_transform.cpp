#include "rtc/srtp/aes_cm_hmac_sha1_transform.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

#include "rtc/srtp/aes_counter_mode.hpp"
#include "rtc/srtp/hmac_sha1.hpp"

namespace rtc::srtp {

namespace {

constexpr std::size_t kSaltLength = 14;

}  // namespace

struct AesCmHmacSha1Transform::Keyed {
  AesCounterMode cipher;
  std::array<std::uint8_t, kSaltLength> salt;
  HmacSha1 mac;

  static common::Result<std::unique_ptr<Keyed>> Create(const SessionKeys& keys) {
    if (keys.salt.size() != kSaltLength || keys.authKey.empty()) {
      return common::Fail("AES-CM-HMAC-SHA1 session keys have the wrong shape");
    }
    auto cipher = AesCounterMode::Create(keys.cipherKey);
    if (!cipher) return std::unexpected(cipher.error());
    auto mac = HmacSha1::Create(keys.authKey);
    if (!mac) return std::unexpected(mac.error());
    auto keyed =
        std::make_unique<Keyed>(std::move(*cipher), std::array<std::uint8_t, kSaltLength>{}, std::move(*mac));
    std::copy(keys.salt.begin(), keys.salt.end(), keyed->salt.begin());
    return keyed;
  }

  // HMAC-SHA1(k_a, first || second) cut to out.size() bytes.
  bool Tag(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
           std::span<std::uint8_t> out) {
    return mac.Tag(first, second, out);
  }

  bool Verify(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
              std::span<const std::uint8_t> expected) {
    std::array<std::uint8_t, HmacSha1::kDigestLength> computed;
    const auto mine = std::span(computed).first(expected.size());
    return Tag(first, second, mine) && CRYPTO_memcmp(mine.data(), expected.data(), expected.size()) == 0;
  }
};

common::Result<std::unique_ptr<Transform>> AesCmHmacSha1Transform::Create(const SessionKeys& rtp,
                                                                          const SessionKeys& rtcp) {
  auto rtpKeyed = Keyed::Create(rtp);
  if (!rtpKeyed) return common::FailWrapped("SRTP keys", rtpKeyed.error());
  auto rtcpKeyed = Keyed::Create(rtcp);
  if (!rtcpKeyed) return common::FailWrapped("SRTCP keys", rtcpKeyed.error());
  return std::unique_ptr<Transform>(new AesCmHmacSha1Transform(std::move(*rtpKeyed), std::move(*rtcpKeyed)));
}

AesCmHmacSha1Transform::AesCmHmacSha1Transform(std::unique_ptr<Keyed> rtp, std::unique_ptr<Keyed> rtcp)
    : rtp_(std::move(rtp)), rtcp_(std::move(rtcp)) {}
AesCmHmacSha1Transform::~AesCmHmacSha1Transform() = default;

namespace {

// The ROC, appended to the authenticated portion of SRTP (RFC 3711 section 4.2).
std::array<std::uint8_t, 4> RolloverCounterBytes(std::uint64_t index) {
  const auto roc = static_cast<std::uint32_t>(index >> 16);
  return {static_cast<std::uint8_t>(roc >> 24), static_cast<std::uint8_t>(roc >> 16),
          static_cast<std::uint8_t>(roc >> 8), static_cast<std::uint8_t>(roc)};
}

constexpr std::size_t kRtcpEncryptedOffset = 8;  // header word and sender SSRC stay clear

}  // namespace

bool AesCmHmacSha1Transform::ProtectRtp(const RtpUnit& unit, std::span<std::uint8_t> tag) {
  const auto iv = CounterModeIv(rtp_->salt, unit.ssrc, unit.index);
  return rtp_->cipher.Apply(iv, unit.packet.subspan(unit.headerLength)) &&
         rtp_->Tag(unit.packet, RolloverCounterBytes(unit.index), tag);
}

bool AesCmHmacSha1Transform::UnprotectRtp(const RtpUnit& unit, std::span<const std::uint8_t> tag) {
  if (!rtp_->Verify(unit.packet, RolloverCounterBytes(unit.index), tag)) return false;
  const auto iv = CounterModeIv(rtp_->salt, unit.ssrc, unit.index);
  return rtp_->cipher.Apply(iv, unit.packet.subspan(unit.headerLength));
}

bool AesCmHmacSha1Transform::ProtectRtcp(const RtcpUnit& unit, std::span<std::uint8_t> tag) {
  const auto iv = CounterModeIv(rtcp_->salt, unit.ssrc, unit.index);
  return rtcp_->cipher.Apply(iv, unit.packet.subspan(kRtcpEncryptedOffset)) &&
         rtcp_->Tag(unit.packet, unit.indexWord, tag);
}

bool AesCmHmacSha1Transform::UnprotectRtcp(const RtcpUnit& unit, std::span<const std::uint8_t> tag) {
  if (!rtcp_->Verify(unit.packet, unit.indexWord, tag)) return false;
  const auto iv = CounterModeIv(rtcp_->salt, unit.ssrc, unit.index);
  return rtcp_->cipher.Apply(iv, unit.packet.subspan(kRtcpEncryptedOffset));
}

void AesCmHmacSha1Transform::NoteHotAddresses(common::HotAddresses& noted) const {
  noted.Add(rtp_.get());
  noted.Add(rtp_->mac.State());
}

}  // namespace rtc::srtp
