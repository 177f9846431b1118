#include "rtc/rtcp/generic_nack.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rtc/rtcp/compound.hpp"

namespace rtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kNack = {
    0x81, 0xcd, 0x00, 0x05,  // V=2 FMT=1, PT=205 RTPFB, length 5
    0x0a, 0x0b, 0x0c, 0x0d,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // SSRC of media source
    0xff, 0xfe, 0x00, 0x43,  // PID 65534, BLP: +1 (65535), +2 (0), +7 (5)
    0x00, 0x11, 0x00, 0x01,  // PID 17, BLP: +1 (18)
    0x00, 0x28, 0x00, 0x00,  // PID 40 alone
};
const std::vector<std::uint16_t> kLost = {65534, 65535, 0, 5, 17, 18, 40};

TEST(GenericNack, PacksLostNumbersAcrossTheWrapIntoPairs) {
  GenericNack nack;
  nack.senderSsrc = 0x0a0b0c0d;
  nack.mediaSsrc = 0x11223344;
  EXPECT_EQ(nack.AddLost(kLost), kLost.size());
  std::array<std::uint8_t, 64> out{};
  const std::size_t n = nack.Write(out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), kNack);
}

TEST(GenericNack, ParsesAndExpandsToTheSequenceList) {
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(kNack, views), 1u);
  std::optional<GenericNack> nack = GenericNack::Parse(views[0]);
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->senderSsrc, 0x0a0b0c0du);
  EXPECT_EQ(nack->mediaSsrc, 0x11223344u);
  std::vector<std::uint16_t> expanded;
  nack->ForEachLost([&](std::uint16_t s) { expanded.push_back(s); });
  EXPECT_EQ(expanded, kLost);
}

TEST(GenericNack, PairTableIsBounded) {
  std::vector<std::uint16_t> spread;
  for (std::uint16_t i = 0; i < kMaxNackPairs + 5; ++i) spread.push_back(static_cast<std::uint16_t>(i * 100));
  GenericNack nack;
  EXPECT_EQ(nack.AddLost(spread), kMaxNackPairs);
  EXPECT_EQ(nack.Pairs().size(), kMaxNackPairs);

  // A remote packet with more pairs keeps the first kMaxNackPairs.
  Bytes big = {0x81, 0xcd, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 2};
  const std::size_t pairs = kMaxNackPairs + 3;
  for (std::size_t i = 0; i < pairs; ++i)
    big.insert(big.end(), {0x00, static_cast<std::uint8_t>(i), 0x00, 0x00});
  big[3] = static_cast<std::uint8_t>(2 + pairs);
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(big, views), 1u);
  std::optional<GenericNack> parsed = GenericNack::Parse(views[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Pairs().size(), kMaxNackPairs);
  EXPECT_EQ(parsed->pairs[kMaxNackPairs - 1].packetId, kMaxNackPairs - 1);
}

TEST(GenericNack, PacketWithoutPairsIsRejected) {
  const Bytes empty = {0x81, 0xcd, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2};
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(empty, views), 1u);
  EXPECT_FALSE(GenericNack::Parse(views[0]));
  std::array<std::uint8_t, 64> out{};
  EXPECT_EQ(GenericNack{}.Write(out), 0u);
}

}  // namespace
}  // namespace rtc::rtcp
