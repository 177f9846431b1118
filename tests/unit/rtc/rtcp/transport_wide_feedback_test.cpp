#include "rtc/rtcp/transport_wide_feedback.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rtc/rtcp/compound.hpp"

namespace rtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packets 100..104: 101 lost, 103 arrived before 102 (a negative delta).
const Bytes kFeedback = {
    0xaf, 0xcd, 0x00, 0x06,  // V=2 P FMT=15, PT=205 RTPFB, length 6
    0x0a, 0x0b, 0x0c, 0x0d,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // SSRC of media source
    0x00, 0x64, 0x00, 0x05,  // base sequence 100, status count 5
    0x00, 0x00, 0x01, 0x07,  // reference time 1 (64 ms), feedback count 7
    0xd1, 0x90, 0x04, 0x08,  // 2-bit vector: small, lost, small, large, small; deltas +1 ms, +2 ms
    0xff, 0xfc, 0x10, 0x01,  // delta -1 ms (two bytes), +4 ms; one byte of padding
};
const std::vector<PacketArrival> kArrivals = {{100, 65000}, {102, 67000}, {103, 66000}, {104, 70000}};

TEST(TransportWideFeedback, BuildsFromArrivalsByteForByte) {
  std::optional<TransportWideFeedback> f =
      TransportWideFeedback::FromArrivals(0x0a0b0c0d, 0x11223344, 7, kArrivals);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->statusCount, 5);
  EXPECT_EQ(f->referenceTime, 1);
  std::array<std::uint8_t, 64> out{};
  const std::size_t n = f->Write(out);
  EXPECT_EQ(n, f->Size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), kFeedback);
}

TEST(TransportWideFeedback, ParsesArrivalsBack) {
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(kFeedback, views), 1u);
  std::array<PacketArrival, 8> storage;
  std::optional<TransportWideFeedback> f = TransportWideFeedback::Parse(views[0], storage);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->baseSequence, 100);
  EXPECT_EQ(f->statusCount, 5);
  EXPECT_EQ(f->feedbackCount, 7);
  EXPECT_EQ(std::vector(f->received.begin(), f->received.end()), kArrivals);

  std::array<PacketArrival, 3> too_small;
  EXPECT_FALSE(TransportWideFeedback::Parse(views[0], too_small));
}

// Round trips through the other chunk kinds: a long run across the sequence wrap uses a
// run-length chunk, a sparse stretch a one-bit vector, a large gap two-byte deltas.
TEST(TransportWideFeedback, RoundTripsRunsVectorsAndWrap) {
  std::vector<PacketArrival> arrivals;
  std::int64_t t = 10'000'000;
  for (int i = 0; i < 20; ++i) arrivals.push_back({static_cast<std::uint16_t>(65530 + i), t += 500});
  for (int i = 21; i < 48; i += 2) arrivals.push_back({static_cast<std::uint16_t>(65530 + i), t += 1000});
  arrivals.push_back({static_cast<std::uint16_t>(65530 + 49), t += 2'000'000});  // 2 s later
  std::optional<TransportWideFeedback> f = TransportWideFeedback::FromArrivals(1, 2, 0, arrivals);
  ASSERT_TRUE(f);
  std::array<std::uint8_t, 256> out{};
  const std::size_t n = f->Write(out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(out[20], 0x20);         // first chunk: run length, symbol "small"...
  EXPECT_EQ(out[21], 20);           // ...covering the 20 packets
  EXPECT_EQ(out[22] & 0xc0, 0x80);  // then a one-bit status vector

  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(std::span(out).first(n), views), 1u);
  std::array<PacketArrival, 64> storage;
  std::optional<TransportWideFeedback> back = TransportWideFeedback::Parse(views[0], storage);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->baseSequence, 65530);
  EXPECT_EQ(back->statusCount, 50);
  EXPECT_EQ(std::vector(back->received.begin(), back->received.end()), arrivals);
}

TEST(TransportWideFeedback, RefusesWhatItCannotEncodeOrParse) {
  const std::vector<PacketArrival> ten_seconds_apart = {{1, 0}, {2, 10'000'000}};
  std::optional<TransportWideFeedback> f = TransportWideFeedback::FromArrivals(1, 2, 0, ten_seconds_apart);
  ASSERT_TRUE(f);
  std::array<std::uint8_t, 64> out{};
  EXPECT_EQ(f->Size(), 0u);
  EXPECT_EQ(f->Write(out), 0u);

  const std::vector<PacketArrival> out_of_order = {{5, 0}, {4, 1000}};
  EXPECT_FALSE(TransportWideFeedback::FromArrivals(1, 2, 0, out_of_order));
  EXPECT_FALSE(TransportWideFeedback::FromArrivals(1, 2, 0, {}));

  std::array<PacketView, 1> views;
  std::array<PacketArrival, 8> storage;
  Bytes reserved_symbol = kFeedback;
  reserved_symbol[21] = 0xb0;  // fourth symbol becomes 3
  ASSERT_EQ(ParseCompound(reserved_symbol, views), 1u);
  EXPECT_FALSE(TransportWideFeedback::Parse(views[0], storage));

  Bytes deltas_missing(kFeedback.begin(), kFeedback.begin() + 24);  // two of four deltas
  deltas_missing[0] = 0x8f;                                         // no padding
  deltas_missing[3] = 0x05;                                         // length 5
  ASSERT_EQ(ParseCompound(deltas_missing, views), 1u);
  EXPECT_FALSE(TransportWideFeedback::Parse(views[0], storage));
}

}  // namespace
}  // namespace rtc::rtcp
