#include "rtc/rtcp/compound.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace rtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A receiver report without blocks followed by a picture loss indication.
const Bytes kRrAndPli = {
    0x80, 0xc9, 0x00, 0x01,  // V=2 RC=0, PT=201 RR, length 1
    0x0a, 0x0b, 0x0c, 0x0d,  // SSRC of packet sender
    0x81, 0xce, 0x00, 0x02,  // V=2 FMT=1, PT=206 PSFB, length 2
    0x0a, 0x0b, 0x0c, 0x0d,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // SSRC of media source
};

TEST(Compound, SplitsPacketsAndRoundTrips) {
  std::array<PacketView, 4> views;
  ASSERT_EQ(ParseCompound(kRrAndPli, views), 2u);
  EXPECT_EQ(views[0].bytes.size(), 8u);
  EXPECT_EQ(views[1].header.packetType, 206);
  EXPECT_EQ(views[1].body.size(), 8u);
  std::optional<ReceiverReport> rr = ReceiverReport::Parse(views[0]);
  std::optional<PictureLossIndication> pli = PictureLossIndication::Parse(views[1]);
  ASSERT_TRUE(rr && pli);
  EXPECT_FALSE(GenericNack::Parse(views[1]));  // right format number, wrong packet type
  EXPECT_EQ(pli->senderSsrc, 0x0a0b0c0du);
  EXPECT_EQ(pli->mediaSsrc, 0x11223344u);

  const std::array<Packet, 2> packets = {*rr, *pli};
  std::array<std::uint8_t, 64> out{};
  const std::size_t n = SerializeCompound(packets, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), kRrAndPli);
}

TEST(Compound, PaddingIsExcludedFromTheBody) {
  const Bytes padded_pli = {
      0xa1, 0xce, 0x00, 0x03,  // V=2 P FMT=1, PT=206, length 3
      0x0a, 0x0b, 0x0c, 0x0d,  // SSRC of packet sender
      0x11, 0x22, 0x33, 0x44,  // SSRC of media source
      0x00, 0x00, 0x00, 0x04,  // four bytes of padding
  };
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(padded_pli, views), 1u);
  EXPECT_EQ(views[0].body.size(), 8u);
  EXPECT_EQ(views[0].bytes.size(), 16u);
}

struct RejectCase {
  std::string name;
  Bytes datagram;
};

class CompoundRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(CompoundRejects, WholeDatagram) {
  std::array<PacketView, 4> views;
  EXPECT_EQ(ParseCompound(GetParam().datagram, views), 0u);
}

Bytes With(Bytes b, std::size_t index, std::uint8_t value) {
  b[index] = value;
  return b;
}

Bytes Appended(Bytes b, std::initializer_list<std::uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompoundRejects,
    ::testing::Values(RejectCase{"Empty", {}},
                      RejectCase{"LastLengthLies", With(kRrAndPli, 11, 0x03)},  // PLI claims 16 bytes
                      RejectCase{"FirstLengthLies", With(kRrAndPli, 3, 0x09)},  // RR claims 40 bytes
                      RejectCase{"TrailingPartialHeader", Appended(kRrAndPli, {0x80, 0xc9})},
                      RejectCase{"VersionOne", With(kRrAndPli, 8, 0x41)},
                      RejectCase{"PaddingCountPastLastBody",
                                 With(kRrAndPli, 8, 0xa1)},  // last byte 0x44 > body
                      RejectCase{"PaddingCountPastBody", With(With(kRrAndPli, 0, 0xa0), 7, 0x05)},
                      RejectCase{"PaddingCountIsZero", With(With(kRrAndPli, 0, 0xa0), 7, 0x00)}),
    [](const auto& info) { return info.param.name; });

TEST(Compound, MorePacketsThanRoomIsRejected) {
  std::array<PacketView, 1> one;
  EXPECT_EQ(ParseCompound(kRrAndPli, one), 0u);
}

}  // namespace
}  // namespace rtc::rtcp
