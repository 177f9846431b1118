#include "rtc/srtp/aes_counter_mode.hpp"

#include <gtest/gtest.h>

#include "test_packets.hpp"

namespace rtc::srtp {
namespace {

using testing::Hex;

// RFC 3711 Appendix B.2: session key, salt, SSRC 0, ROC 0, SEQ 0; keystream blocks at counters
// 0, 1, 2 and 0xfeff, 0xff00, 0xff01.
TEST(AesCounterMode, MatchesRfc3711AppendixB2Keystream) {
  auto cipher = AesCounterMode::Create(Hex("2B7E151628AED2A6ABF7158809CF4F3C")).value();
  const auto salt = Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  const auto iv = CounterModeIv(std::span<const std::uint8_t, 14>(salt.data(), 14), 0, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(iv.begin(), iv.end()), Hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000"));

  std::vector<std::uint8_t> keystream(0xff02 * 16, 0);
  ASSERT_TRUE(cipher.Apply(iv, keystream));
  const std::vector<std::uint8_t> head(keystream.begin(), keystream.begin() + 48);
  const std::vector<std::uint8_t> tail(keystream.begin() + 0xfeff * 16, keystream.end());
  EXPECT_EQ(head, Hex("E03EAD0935C95E80E166B16DD92B4EB4 D23513162B02D0F72A43A2FE4A5F97AB"
                      "41E95B3BB0A2E8DD477901E4FCA894C0"));
  EXPECT_EQ(tail, Hex("EC8CDF7398607CB0F2D21675EA9EA1E4 362B7C3C6773516318A077D7FC5073AE"
                      "6A2CC3787889374FBEB4C81B17BA6C44"));
}

TEST(AesCounterMode, IvPlacesSsrcAndIndexAboveTheBlockCounter) {
  const std::array<std::uint8_t, 14> zero{};
  const auto iv = CounterModeIv(zero, 0x01020304, 0x556677889900);
  EXPECT_EQ(std::vector<std::uint8_t>(iv.begin(), iv.end()), Hex("00000000 01020304 55667788 99000000"));
}

TEST(AesCounterMode, EachApplyRestartsAtItsOwnCounterBlock) {
  auto cipher = AesCounterMode::Create(Hex("2B7E151628AED2A6ABF7158809CF4F3C")).value();
  const std::array<std::uint8_t, 14> salt{};
  std::vector<std::uint8_t> a(37, 0), b(37, 0);
  ASSERT_TRUE(cipher.Apply(CounterModeIv(salt, 1, 7), a));
  ASSERT_TRUE(cipher.Apply(CounterModeIv(salt, 1, 8), b));  // a partial block must not leak over
  std::vector<std::uint8_t> again(37, 0);
  ASSERT_TRUE(cipher.Apply(CounterModeIv(salt, 1, 7), again));
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace rtc::srtp
