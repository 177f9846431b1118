#include "rtc/dtls/srtp_key_material.hpp"

namespace rtc::dtls {
namespace {

constexpr std::size_t kMasterKeyLength = 16;      // both profiles use AES-128
constexpr std::size_t kCmMasterSaltLength = 14;   // RFC 3711 section 8.2
constexpr std::size_t kGcmMasterSaltLength = 12;  // RFC 7714 section 12

}  // namespace

std::string_view OpenSslProfileName(SrtpProtectionProfile profile) {
  switch (profile) {
    case SrtpProtectionProfile::kAes128CmHmacSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProtectionProfile::kAeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return {};
}

std::optional<SrtpProtectionProfile> SrtpProtectionProfileFromId(std::uint16_t id) {
  switch (static_cast<SrtpProtectionProfile>(id)) {
    case SrtpProtectionProfile::kAes128CmHmacSha1_80:
    case SrtpProtectionProfile::kAeadAes128Gcm:
      return static_cast<SrtpProtectionProfile>(id);
  }
  return std::nullopt;
}

std::size_t ExportedKeyingMaterialLength(SrtpProtectionProfile profile) {
  const std::size_t salt =
      profile == SrtpProtectionProfile::kAeadAes128Gcm ? kGcmMasterSaltLength : kCmMasterSaltLength;
  return 2 * (kMasterKeyLength + salt);
}

}  // namespace rtc::dtls
