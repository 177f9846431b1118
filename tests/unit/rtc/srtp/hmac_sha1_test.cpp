#include "rtc/srtp/hmac_sha1.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "test_packets.hpp"

namespace rtc::srtp {
namespace {

using testing::Hex;

std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

struct Rfc2202Case {
  const char* name;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> digest;
};

// RFC 2202 section 3, the cases with a full digest: keys shorter than and
// longer than the 64-byte block, data shorter and longer than a block.
std::vector<Rfc2202Case> Rfc2202Cases() {
  return {
      {"1", std::vector<std::uint8_t>(20, 0x0b), Bytes("Hi There"),
       Hex("b617318655057264e28bc0b6fb378c8ef146be00")},
      {"2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")},
      {"3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       Hex("125d7342b9ac11cd91a39af48aa17b4f63f175d3")},
      {"6", std::vector<std::uint8_t>(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       Hex("aa4ae5e15272d00e95705637ce8a3b55ed402112")},
      {"7", std::vector<std::uint8_t>(80, 0xaa),
       Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       Hex("e8e99d0f45237d786d6bbaa7965c7808bbff1a91")},
  };
}

// Each tag starts again from the keyed state, wherever the message is split between its two parts.
TEST(HmacSha1, MatchesRfc2202ForEverySplitAndRepeatedTags) {
  for (const auto& c : Rfc2202Cases()) {
    SCOPED_TRACE(c.name);
    auto mac = HmacSha1::Create(c.key).value();
    for (std::size_t split : {std::size_t{0}, c.data.size() / 2, c.data.size()}) {
      std::vector<std::uint8_t> tag(HmacSha1::kDigestLength);
      const std::span data(c.data);
      ASSERT_TRUE(mac.Tag(data.first(split), data.subspan(split), tag));
      EXPECT_EQ(tag, c.digest) << "split at " << split;
    }
  }
}

// SRTP's tag is the digest's first 80 bits (RFC 2202 case 5 gives the digest it is cut from).
TEST(HmacSha1, ShortTagIsTheDigestsPrefixAndLongerIsRefused) {
  auto mac = HmacSha1::Create(std::vector<std::uint8_t>(20, 0x0c)).value();
  const auto data = Bytes("Test With Truncation");
  std::vector<std::uint8_t> tag(10);
  ASSERT_TRUE(mac.Tag(data, {}, tag));
  EXPECT_EQ(tag, Hex("4c1a03424b55e07fe7f2"));
  std::vector<std::uint8_t> tooLong(HmacSha1::kDigestLength + 1);
  EXPECT_FALSE(mac.Tag(data, {}, tooLong));
}

}  // namespace
}  // namespace rtc::srtp
