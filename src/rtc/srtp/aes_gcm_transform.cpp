#include "rtc/srtp/aes_gcm_transform.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>

#include "rtc/srtp/openssl_handles.hpp"
#include "rtc/srtp/profile.hpp"

namespace rtc::srtp {

namespace {

constexpr std::size_t kSaltLength = 12;
constexpr std::size_t kTagLength = kGcmTagLength;
constexpr std::size_t kRtcpAadHeader = 8;  // header word and sender SSRC
constexpr int kEncrypt = 1;
constexpr int kDecrypt = 0;

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

GcmIv MakeGcmIv(std::span<const std::uint8_t, 12> salt, std::uint32_t ssrc, std::uint64_t index) {
  GcmIv iv{};
  for (std::size_t i = 0; i < 4; ++i) iv[2 + i] = static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  for (std::size_t i = 0; i < 6; ++i) iv[6 + i] = static_cast<std::uint8_t>(index >> (40 - 8 * i));
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] ^= salt[i];
  return iv;
}

struct AesGcmTransform::Keyed {
  CipherPtr cipher;
  CipherCtxPtr ctx;
  std::array<std::uint8_t, kSaltLength> salt;

  static common::Result<std::unique_ptr<Keyed>> Create(const SessionKeys& keys) {
    if (keys.cipherKey.size() != 16 || keys.salt.size() != kSaltLength) {
      return common::Fail("AES-GCM session keys have the wrong shape");
    }
    auto keyed = std::make_unique<Keyed>();
    keyed->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr));
    keyed->ctx.reset(EVP_CIPHER_CTX_new());
    if (!keyed->cipher || !keyed->ctx) return common::Fail("AES-128-GCM is not available");
    // The default GCM IV length is the 96 bits RFC 7714 uses.
    if (EVP_CipherInit_ex(keyed->ctx.get(), keyed->cipher.get(), nullptr, keys.cipherKey.data(), nullptr,
                          kEncrypt) != 1) {
      return common::Fail("AES-128-GCM key setup failed");
    }
    std::copy(keys.salt.begin(), keys.salt.end(), keyed->salt.begin());
    return keyed;
  }

  // Encrypts or decrypts `data` in place under `iv` with `aad1 || aad2` as associated data. On
  // encryption writes the tag; on decryption checks it.
  //
  // Per packet only the IV is set, on the context keyed in Create. The tag goes straight through
  // the cipher's parameters rather than EVP_CIPHER_CTX_ctrl, which in OpenSSL 3 only translates
  // to the same call; on decryption it rides with the IV, one call fewer.
  bool Seal(const GcmIv& iv, std::span<const std::uint8_t> aad1, std::span<const std::uint8_t> aad2,
            std::span<std::uint8_t> data, std::span<std::uint8_t> tag) {
    OSSL_PARAM read[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag.data(), kTagLength),
        OSSL_PARAM_construct_end()};
    return tag.size() == kTagLength &&
           EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv.data(), kEncrypt) == 1 &&
           Feed(aad1, aad2, data) && Finish() && EVP_CIPHER_CTX_get_params(ctx.get(), read) == 1;
  }

  bool Open(const GcmIv& iv, std::span<const std::uint8_t> aad1, std::span<const std::uint8_t> aad2,
            std::span<std::uint8_t> data, std::span<const std::uint8_t> tag) {
    // The parameter takes a non-const pointer but is only read.
    std::array<std::uint8_t, kTagLength> expected;
    if (tag.size() != kTagLength) return false;
    std::copy(tag.begin(), tag.end(), expected.begin());
    const OSSL_PARAM set[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, expected.data(), kTagLength),
        OSSL_PARAM_construct_end()};
    return EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, iv.data(), kDecrypt, set) == 1 &&
           Feed(aad1, aad2, data) && Finish();
  }

 private:
  bool Feed(std::span<const std::uint8_t> aad1, std::span<const std::uint8_t> aad2,
            std::span<std::uint8_t> data) {
    if (!FitsInt(aad1.size()) || !FitsInt(aad2.size()) || !FitsInt(data.size())) return false;
    int written = 0;
    if (EVP_CipherUpdate(ctx.get(), nullptr, &written, aad1.data(), static_cast<int>(aad1.size())) != 1) {
      return false;
    }
    if (!aad2.empty() &&
        EVP_CipherUpdate(ctx.get(), nullptr, &written, aad2.data(), static_cast<int>(aad2.size())) != 1) {
      return false;
    }
    if (data.empty()) return true;
    return EVP_CipherUpdate(ctx.get(), data.data(), &written, data.data(), static_cast<int>(data.size())) ==
               1 &&
           static_cast<std::size_t>(written) == data.size();
  }

  bool Finish() {
    // GCM is a stream mode: the final call emits nothing and, when decrypting, checks the tag.
    std::array<std::uint8_t, 16> none;
    int written = 0;
    return EVP_CipherFinal_ex(ctx.get(), none.data(), &written) == 1;
  }
};

common::Result<std::unique_ptr<Transform>> AesGcmTransform::Create(const SessionKeys& rtp,
                                                                   const SessionKeys& rtcp) {
  auto rtpKeyed = Keyed::Create(rtp);
  if (!rtpKeyed) return common::FailWrapped("SRTP keys", rtpKeyed.error());
  auto rtcpKeyed = Keyed::Create(rtcp);
  if (!rtcpKeyed) return common::FailWrapped("SRTCP keys", rtcpKeyed.error());
  return std::unique_ptr<Transform>(new AesGcmTransform(std::move(*rtpKeyed), std::move(*rtcpKeyed)));
}

AesGcmTransform::AesGcmTransform(std::unique_ptr<Keyed> rtp, std::unique_ptr<Keyed> rtcp)
    : rtp_(std::move(rtp)), rtcp_(std::move(rtcp)) {}
AesGcmTransform::~AesGcmTransform() = default;

bool AesGcmTransform::ProtectRtp(const RtpUnit& unit, std::span<std::uint8_t> tag) {
  return rtp_->Seal(MakeGcmIv(rtp_->salt, unit.ssrc, unit.index), unit.packet.first(unit.headerLength), {},
                    unit.packet.subspan(unit.headerLength), tag);
}

bool AesGcmTransform::UnprotectRtp(const RtpUnit& unit, std::span<const std::uint8_t> tag) {
  return rtp_->Open(MakeGcmIv(rtp_->salt, unit.ssrc, unit.index), unit.packet.first(unit.headerLength), {},
                    unit.packet.subspan(unit.headerLength), tag);
}

bool AesGcmTransform::ProtectRtcp(const RtcpUnit& unit, std::span<std::uint8_t> tag) {
  return rtcp_->Seal(MakeGcmIv(rtcp_->salt, unit.ssrc, unit.index), unit.packet.first(kRtcpAadHeader),
                     unit.indexWord, unit.packet.subspan(kRtcpAadHeader), tag);
}

bool AesGcmTransform::UnprotectRtcp(const RtcpUnit& unit, std::span<const std::uint8_t> tag) {
  return rtcp_->Open(MakeGcmIv(rtcp_->salt, unit.ssrc, unit.index), unit.packet.first(kRtcpAadHeader),
                     unit.indexWord, unit.packet.subspan(kRtcpAadHeader), tag);
}

void AesGcmTransform::NoteHotAddresses(common::HotAddresses& noted) const {
  noted.Add(rtp_.get());
  noted.Add(rtp_->ctx.get());
}

}  // namespace rtc::srtp
