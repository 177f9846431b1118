#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace rtc::srtp {

// DTLS-SRTP protection profile identifiers (RFC 5764 section 4.1.2, RFC 7714 section 14.2).
enum class Profile : std::uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,
  kAeadAes128Gcm = 0x0007,
};

// Every profile this stack implements.
inline constexpr std::array kProfiles{Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm};

// Authentication tags: 80 bits of HMAC-SHA1 (RFC 5764 section 4.1.2), 128 bits of GCM (RFC 7714
// section 14.2), for SRTP and SRTCP alike.
inline constexpr std::size_t kHmacSha1_80TagLength = 10;
inline constexpr std::size_t kGcmTagLength = 16;
// The E flag and 31-bit index word every SRTCP packet carries (RFC 3711 section 3.4).
inline constexpr std::size_t kSrtcpIndexLength = 4;

struct ProfileParams {
  std::size_t keyLength;      // master and session cipher key, bytes
  std::size_t saltLength;     // master and session salt, bytes
  std::size_t authKeyLength;  // session HMAC key, bytes (0 for AEAD)
  std::size_t rtpTagLength;
  std::size_t rtcpTagLength;
  // AEAD profiles carry the tag inside the ciphertext, before the SRTCP index (RFC 7714 section 9.1);
  // RFC 3711 puts the SRTCP index first and authenticates it.
  bool aead;
};

constexpr ProfileParams ParamsOf(Profile profile) {
  switch (profile) {
    case Profile::kAeadAes128Gcm:
      // RFC 7714 section 14.2: 128-bit key, 96-bit salt, 128-bit tag for SRTP and SRTCP.
      return {.keyLength = 16,
              .saltLength = 12,
              .authKeyLength = 0,
              .rtpTagLength = kGcmTagLength,
              .rtcpTagLength = kGcmTagLength,
              .aead = true};
    case Profile::kAes128CmHmacSha1_80:
      break;
  }
  // RFC 5764 section 4.1.2: 128-bit key, 112-bit salt, 160-bit HMAC key, 80-bit tags.
  return {.keyLength = 16,
          .saltLength = 14,
          .authKeyLength = 20,
          .rtpTagLength = kHmacSha1_80TagLength,
          .rtcpTagLength = kHmacSha1_80TagLength,
          .aead = false};
}

constexpr std::size_t LargestTag(std::size_t ProfileParams::*tag) {
  std::size_t largest = 0;
  for (const Profile profile : kProfiles) largest = std::max(largest, ParamsOf(profile).*tag);
  return largest;
}

// The most that protecting appends under any profile: to RTP its tag, to RTCP its tag and the
// SRTCP index. A buffer protected in place keeps this much room after the packet.
inline constexpr std::size_t kMaxRtpTrailer = LargestTag(&ProfileParams::rtpTagLength);
inline constexpr std::size_t kMaxRtcpTrailer = LargestTag(&ProfileParams::rtcpTagLength) + kSrtcpIndexLength;

// The profile for a negotiated DTLS-SRTP id, or nullopt when this stack does not implement it.
std::optional<Profile> ProfileFromId(std::uint16_t id);

// The profile's registered name, as DTLS-SRTP negotiates it ("SRTP_AES128_CM_HMAC_SHA1_80").
std::string_view ProfileName(Profile profile);

}  // namespace rtc::srtp
