#include "rtc/media/playout_delay.hpp"

#include <gtest/gtest.h>

#include "rtc/media/round_trip_estimate.hpp"

namespace rtc::media {
namespace {

using namespace std::chrono_literals;

TEST(PlayoutDelayTest, MinimumFollowsTheRoundTrip) {
  struct Case {
    common::Duration roundTrip;
    common::Duration minimum;
  };
  const Case cases[] = {
      {0ms, 0ms},      // a LAN: the jitter buffer's own delay suffices
      {5ms, 0ms},      //
      {9ms, 0ms},      //
      {10ms, 40ms},    // 15 + 20, rounded up to 10 ms
      {40ms, 80ms},    // 60 + 20
      {47ms, 100ms},   // 70.5 + 20 rounded up
      {200ms, 320ms},  // 300 + 20
      {250ms, 400ms},  // 375 + 20 rounded up, at the cap
      {2s, 400ms},     // capped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlayoutDelayMinimum(c.roundTrip), c.minimum)
        << std::chrono::duration_cast<std::chrono::microseconds>(c.roundTrip).count() << " us";
  }
}

TEST(PlayoutDelayTest, EncodesMinimumAndMaximumIn10MsUnits) {
  struct Case {
    common::Duration minimum;
    PlayoutDelayData data;
  };
  // The maximum is always 10 s: 1000 units, 0x3e8.
  const Case cases[] = {
      {0ms, {0x00, 0x03, 0xe8}},
      {320ms, {0x02, 0x03, 0xe8}},  // 32 units
      {400ms, {0x02, 0x83, 0xe8}},  // 40 units
      {1ms, {0x00, 0x13, 0xe8}},    // rounded up to one unit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodePlayoutDelay(c.minimum), c.data)
        << std::chrono::duration_cast<std::chrono::milliseconds>(c.minimum).count() << " ms";
  }
}

// The delay of the smoothed round trip, reached 40 ms per estimate on the way up (a viewer stalls
// its picture by as much as the delay rises at once) and at once on the way down.
TEST(PlayoutDelayTest, EstimateKeepsTheDelayOfItsSmoothedRoundTripRisingInSteps) {
  static_assert(RoundTripEstimate::kPlayoutDelayRise == 40ms);
  RoundTripEstimate estimate;
  EXPECT_EQ(estimate.PlayoutDelayMinimum(), 0ms);
  EXPECT_EQ(estimate.PlayoutDelay(), EncodePlayoutDelay(0ms));

  // 200 ms asks for 320 ms: eight steps.
  for (const auto expected : {40ms, 80ms, 120ms, 160ms, 200ms, 240ms, 280ms, 320ms, 320ms}) {
    estimate.Note(200ms);
    EXPECT_EQ(estimate.PlayoutDelayMinimum(), expected);
    EXPECT_EQ(estimate.PlayoutDelay(), EncodePlayoutDelay(expected));
  }

  // One sample moves the smoothed 200 ms by an eighth towards 40 ms: 180 ms, so 290 ms, at once.
  estimate.Note(40ms);
  EXPECT_EQ(estimate.PlayoutDelayMinimum(), 290ms);
  EXPECT_EQ(estimate.PlayoutDelay(), EncodePlayoutDelay(290ms));
  // A LAN's round trip drops it to nothing.
  for (int i = 0; i < 40; ++i) estimate.Note(1ms);
  EXPECT_EQ(estimate.PlayoutDelayMinimum(), 0ms);
}

}  // namespace
}  // namespace rtc::media
