#include "rtc/dtls/fingerprint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::dtls {
namespace {

TEST(FingerprintTest, FormatsUpperCaseColonSeparatedPairs) {
  EXPECT_EQ(FormatFingerprint(std::vector<std::uint8_t>{0x0a, 0xbc, 0xff, 0x00}), "0A:BC:FF:00");
  EXPECT_EQ(FormatFingerprint(std::vector<std::uint8_t>{0x7f}), "7F");
  EXPECT_EQ(FormatFingerprint({}), "");
}

TEST(FingerprintTest, ParsesWhatPeersSend) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> digest;
  };
  const Case cases[] = {
      {"0A:BC:FF:00", {0x0a, 0xbc, 0xff, 0x00}},
      {"0a:bc:ff:00", {0x0a, 0xbc, 0xff, 0x00}},  // lower case from lenient peers
      {"7F", {0x7f}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseFingerprint(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, c.digest) << c.text;
  }
}

TEST(FingerprintTest, RefusesMalformedText) {
  for (const char* text : {"", "A", "0A:", "0A:B", "0A-BC", "0ABC", "0A::BC", "0G:BC", " 0A:BC", "0A:BC "}) {
    EXPECT_FALSE(ParseFingerprint(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace rtc::dtls
