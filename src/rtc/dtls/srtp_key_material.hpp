#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace rtc::dtls {

// The DTLS-SRTP protection profiles this transport offers, valued as their RFC 5764 / RFC 7714
// "use_srtp" identifiers.
enum class SrtpProtectionProfile : std::uint16_t {
  kAes128CmHmacSha1_80 = 0x0001,  // RFC 5764 section 4.1.2
  kAeadAes128Gcm = 0x0007,        // RFC 7714 section 14.2
};

// The profile's name in OpenSSL's SSL_CTX_set_tlsext_use_srtp list.
std::string_view OpenSslProfileName(SrtpProtectionProfile profile);
std::optional<SrtpProtectionProfile> SrtpProtectionProfileFromId(std::uint16_t id);
// Bytes of "EXTRACTOR-dtls_srtp" output the profile needs: two master keys and two master salts
// (RFC 5764 section 4.2; 16+14 each for AES-CM, 16+12 for AES-GCM per RFC 7714 section 12).
std::size_t ExportedKeyingMaterialLength(SrtpProtectionProfile profile);

// What a completed handshake yields for SRTP.
struct SrtpKeyMaterial {
  std::uint16_t profile = 0;  // RFC 5764 identifier of the negotiated profile
  // client write key | server write key | client write salt | server write salt (RFC 5764 4.2)
  std::vector<std::uint8_t> exported;
  bool isClient = false;  // this side's DTLS role, which picks the local half of `exported`
};

}  // namespace rtc::dtls
