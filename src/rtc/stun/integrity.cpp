#include "rtc/stun/integrity.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include "rtc/stun/attribute_type.hpp"

namespace rtc::stun {

IntegrityTag HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  IntegrityTag tag{};
  unsigned int length = 0;
  // A null return means OpenSSL could not run SHA-1 at all; the zero tag then fails every check.
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), tag.data(), &length);
  return tag;
}

bool TagsEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint32_t Fingerprint(std::span<const std::uint8_t> data) {
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), data.data(), static_cast<uInt>(data.size()));
  return static_cast<std::uint32_t>(crc) ^ kFingerprintXor;
}

}  // namespace rtc::stun
