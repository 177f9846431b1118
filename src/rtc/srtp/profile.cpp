#include "rtc/srtp/profile.hpp"

namespace rtc::srtp {

std::optional<Profile> ProfileFromId(std::uint16_t id) {
  for (const Profile profile : kProfiles) {
    if (static_cast<std::uint16_t>(profile) == id) return profile;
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
