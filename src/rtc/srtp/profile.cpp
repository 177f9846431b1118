#include "rtc/srtp/profile.hpp"

namespace rtc::srtp {

ProfileParams ParamsOf(Profile profile) {
  switch (profile) {
    case Profile::kAeadAes128Gcm:
      // RFC 7714 section 14.2: 128-bit key, 96-bit salt, 128-bit tag for SRTP and SRTCP.
      return {.keyLength = 16,
              .saltLength = 12,
              .authKeyLength = 0,
              .rtpTagLength = 16,
              .rtcpTagLength = 16,
              .aead = true};
    case Profile::kAes128CmHmacSha1_80:
      break;
  }
  // RFC 5764 section 4.1.2: 128-bit key, 112-bit salt, 160-bit HMAC key, 80-bit tags.
  return {.keyLength = 16,
          .saltLength = 14,
          .authKeyLength = 20,
          .rtpTagLength = 10,
          .rtcpTagLength = 10,
          .aead = false};
}

std::optional<Profile> ProfileFromId(std::uint16_t id) {
  switch (static_cast<Profile>(id)) {
    case Profile::kAes128CmHmacSha1_80:
    case Profile::kAeadAes128Gcm:
      return static_cast<Profile>(id);
  }
  return std::nullopt;
}

std::string_view ProfileName(Profile profile) {
  switch (profile) {
    case Profile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_HMAC_SHA1_80";
    case Profile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

}  // namespace rtc::srtp
