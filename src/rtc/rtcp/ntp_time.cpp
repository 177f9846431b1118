#include "rtc/rtcp/ntp_time.hpp"

#include <cmath>

namespace rtc::rtcp {

namespace {
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000u;
// The fraction scale used by the double-precision form (2^32 - 1, not 2^32).
constexpr double kFractionScale = 4294967295.0;
}  // namespace

NtpTime NtpTime::FromUnix(std::int64_t unixSeconds, std::uint32_t nanos) {
  NtpTime t;
  t.seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(unixSeconds) + kNtpUnixEpochOffset);
  t.fraction = static_cast<std::uint32_t>((std::uint64_t{nanos} << 32) / kNanosPerSecond);
  return t;
}

NtpTime NtpTime::FromSecondsSince1900(double seconds) {
  const double whole = std::trunc(seconds);
  NtpTime t;
  t.seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
  t.fraction = static_cast<std::uint32_t>((seconds - whole) * kFractionScale);
  return t;
}

}  // namespace rtc::rtcp
