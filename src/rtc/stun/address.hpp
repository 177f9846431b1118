#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace rtc::stun {

// A transport address as STUN carries it: family, raw address bytes (network order) and port.
// Kept free of any socket library so the codec stays pure.
struct Address {
  enum class Family : std::uint8_t { kIPv4 = 0x01, kIPv6 = 0x02 };

  Family family = Family::kIPv4;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4 bytes, the rest stay zero
  std::uint16_t port = 0;

  std::size_t AddressLength() const { return family == Family::kIPv4 ? 4 : 16; }
  std::span<const std::uint8_t> AddressBytes() const { return {bytes.data(), AddressLength()}; }

  bool operator==(const Address&) const = default;
};

}  // namespace rtc::stun
