#pragma once

#include <cstdint>

namespace rtc::stun {

// Attribute type codes (RFC 8489 section 18.3, RFC 8445 section 16.1).
enum class AttributeType : std::uint16_t {
  kMappedAddress = 0x0001,
  kUsername = 0x0006,
  kMessageIntegrity = 0x0008,
  kErrorCode = 0x0009,
  kXorMappedAddress = 0x0020,
  kPriority = 0x0024,
  kUseCandidate = 0x0025,
  kFingerprint = 0x8028,
  kIceControlled = 0x8029,
  kIceControlling = 0x802A,
};

inline constexpr std::size_t kMessageIntegritySize = 20;      // HMAC-SHA1
inline constexpr std::size_t kFingerprintSize = 4;            // CRC-32
inline constexpr std::uint32_t kFingerprintXor = 0x5354554e;  // RFC 8489 section 14.7
inline constexpr std::size_t kMaxUsernameLength = 513;        // RFC 8489 section 14.3
inline constexpr std::size_t kMaxReasonLength = 763;          // RFC 8489 section 14.8

}  // namespace rtc::stun
