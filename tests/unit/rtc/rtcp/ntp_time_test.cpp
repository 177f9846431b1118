#include "rtc/rtcp/ntp_time.hpp"

#include <gtest/gtest.h>

namespace rtc::rtcp {
namespace {

TEST(NtpTime, FromUnixUsesTheIntegerFractionRule) {
  struct Case {
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    std::uint32_t seconds, fraction;
  };
  const Case cases[] = {
      {0, 0, 2208988800u, 0},
      {0, 1, 2208988800u, 4},  // 4.29 truncated
      {1700000000, 500000000, 3908988800u, 0x80000000u},
      {1700000000, 999999999, 3908988800u, 0xfffffffbu},
      {2085978496, 0, 0, 0},  // 2036: the seconds wrap modulo 2^32
      {2085978497, 250000000, 1, 0x40000000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NtpTime::FromUnix(c.unix_seconds, c.nanos), (NtpTime{c.seconds, c.fraction}))
        << c.unix_seconds << "." << c.nanos;
  }
}

TEST(NtpTime, FromDoubleScalesTheFractionByTwoToThe32MinusOne) {
  // Half a second gives 0x7fffffff here, one less than the integer rule's 0x80000000.
  EXPECT_EQ(NtpTime::FromSecondsSince1900(3908988800.5), (NtpTime{3908988800u, 0x7fffffffu}));
  EXPECT_EQ(NtpTime::FromSecondsSince1900(3908988800.0), (NtpTime{3908988800u, 0}));
  EXPECT_EQ(NtpTime::FromSecondsSince1900(3908988800.25), (NtpTime{3908988800u, 0x3fffffffu}));
}

TEST(NtpTime, MiddleBitsAndPacking) {
  const NtpTime t{0xe8a1b2c3, 0x80004000};
  EXPECT_EQ(t.Middle32(), 0xb2c38000u);
  EXPECT_EQ(t.ToU64(), 0xe8a1b2c380004000u);
  EXPECT_EQ(NtpTime::FromU64(t.ToU64()), t);
}

}  // namespace
}  // namespace rtc::rtcp
