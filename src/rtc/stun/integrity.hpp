#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rtc::stun {

using IntegrityTag = std::array<std::uint8_t, 20>;

// HMAC-SHA1 of `data` under `key` (the MESSAGE-INTEGRITY value, RFC 8489 section 14.5). For ICE
// the key is the peer's password as is (short-term credentials, RFC 8489 section 9.1.1).
IntegrityTag HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Constant-time comparison of two tags.
bool TagsEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// CRC-32 of `data` XOR 0x5354554e (the FINGERPRINT value, RFC 8489 section 14.7).
std::uint32_t Fingerprint(std::span<const std::uint8_t> data);

}  // namespace rtc::stun
