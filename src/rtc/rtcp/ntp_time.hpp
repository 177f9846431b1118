#pragma once

#include <cstdint>

namespace rtc::rtcp {

// RFC 5905 section 6: seconds between 1900-01-01 and the Unix epoch.
inline constexpr std::uint64_t kNtpUnixEpochOffset = 2208988800u;

// A 64-bit NTP timestamp (RFC 3550 section 4): whole seconds since 1900 and a 32-bit fraction.
struct NtpTime {
  std::uint32_t seconds = 0;
  std::uint32_t fraction = 0;

  // seconds = (unix + offset) mod 2^32; fraction = floor(nanos * 2^32 / 10^9) in integer
  // arithmetic. `nanos` must be below 10^9.
  static NtpTime FromUnix(std::int64_t unixSeconds, std::uint32_t nanos);
  // From seconds since 1900 in double precision: integer part, and the fractional part times
  // 4294967295, both truncated.
  static NtpTime FromSecondsSince1900(double seconds);

  std::uint64_t ToU64() const { return std::uint64_t{seconds} << 32 | fraction; }
  static NtpTime FromU64(std::uint64_t v) {
    return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
  }
  // The middle 32 bits, as carried in the LSR field of report blocks (RFC 3550 section 6.4.1).
  std::uint32_t Middle32() const { return seconds << 16 | fraction >> 16; }

  friend bool operator==(const NtpTime&, const NtpTime&) = default;
};

}  // namespace rtc::rtcp
