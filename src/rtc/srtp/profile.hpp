#pragma once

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

ProfileParams ParamsOf(Profile profile);

// The profile for a negotiated DTLS-SRTP id, or nullopt when this stack does not implement it.
std::optional<Profile> ProfileFromId(std::uint16_t id);

// The profile's registered name, as DTLS-SRTP negotiates it ("SRTP_AES128_CM_HMAC_SHA1_80").
std::string_view ProfileName(Profile profile);

}  // namespace rtc::srtp
