#include "rtc/viewer/receive_counters.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace rtc::viewer {
namespace {

struct CountersCase {
  const char* name;
  std::vector<std::uint16_t> sequences;
  std::uint64_t packets;
  std::uint64_t missing;
  std::uint16_t lastSequence;
};

class ReceiveCountersTest : public ::testing::TestWithParam<CountersCase> {};

TEST_P(ReceiveCountersTest, CountsPacketsAndMissingSequenceNumbers) {
  const auto& c = GetParam();
  ReceiveCounters counters;
  for (auto sequence : c.sequences) counters.Count(0x1234, 96, sequence);
  const auto streams = counters.Streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].ssrc, 0x1234u);
  EXPECT_EQ(streams[0].payloadType, 96);
  EXPECT_EQ(streams[0].packets, c.packets);
  EXPECT_EQ(streams[0].Missing(), c.missing);
  EXPECT_EQ(streams[0].lastSequence, c.lastSequence);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ReceiveCountersTest,
                         ::testing::Values(CountersCase{"InOrder", {10, 11, 12, 13}, 4, 0, 13},
                                           CountersCase{"OneGap", {10, 11, 14}, 3, 2, 14},
                                           CountersCase{"ReorderedFillsTheGap", {10, 12, 11}, 3, 0, 12},
                                           CountersCase{"AcrossTheWrap", {65534, 65535, 0, 1}, 4, 0, 1},
                                           CountersCase{"GapAcrossTheWrap", {65534, 1}, 2, 2, 1},
                                           CountersCase{"LateBeforeTheFirst", {20, 21, 18}, 3, 1, 21}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceiveCounters, KeepsStreamsApartAndBoundsTheTable) {
  ReceiveCounters counters;
  counters.Count(1, 96, 100);
  counters.Count(2, 111, 7);
  counters.Count(1, 96, 101);
  for (std::uint32_t ssrc = 3; ssrc < 3 + ReceiveCounters::kMaxStreams; ++ssrc) counters.Count(ssrc, 96, 0);
  const auto streams = counters.Streams();
  ASSERT_EQ(streams.size(), ReceiveCounters::kMaxStreams);
  EXPECT_EQ(streams[0].packets, 2u);
  EXPECT_EQ(streams[1].payloadType, 111);
  EXPECT_EQ(streams[1].packets, 1u);
  EXPECT_EQ(counters.Untracked(), 2u);  // the 17th and 18th SSRC
}

}  // namespace
}  // namespace rtc::viewer
