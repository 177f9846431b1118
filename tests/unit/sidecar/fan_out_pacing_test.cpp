#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sidecar/fan_out.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::duration<double, std::milli>;

constexpr std::size_t kFull = 1200;

// Feeds `schedule` a steady stream of full packets at `bytesPerSecond` for two seconds from
// `start`, one packet at a time as an encoder's small frames would come, and returns when it ends.
// `latest` gets the longest any packet was held.
common::TimePoint feedSteadily(PacingSchedule& schedule, double bytesPerSecond, common::TimePoint start,
                               common::Duration& latest) {
  const auto gap = std::chrono::duration_cast<common::Duration>(
      std::chrono::duration<double>(static_cast<double>(kFull) / bytesPerSecond));
  common::TimePoint now = start;
  for (; now < start + 2s; now += gap) latest = std::max(latest, schedule.Release(kFull, now) - now);
  return now;
}

// The same for a stream that stays at its rate: below the paced rate, nothing is held.
common::TimePoint feedSteadily(PacingSchedule& schedule, double bytesPerSecond, common::TimePoint start) {
  common::Duration latest{};
  const common::TimePoint end = feedSteadily(schedule, bytesPerSecond, start, latest);
  EXPECT_EQ(latest, common::Duration::zero());
  return end;
}

// Release offsets, in milliseconds after the frame arrived, of a frame whose packets all arrive
// at `at`.
std::vector<double> frameOffsets(PacingSchedule& schedule, const std::vector<std::size_t>& sizes,
                                 common::TimePoint at) {
  std::vector<double> offsets;
  for (std::size_t size : sizes) offsets.push_back(Milliseconds(schedule.Release(size, at) - at).count());
  return offsets;
}

// `packets` full packets drained at twice the stream's rate, in milliseconds.
double drainMilliseconds(std::size_t packets, double bytesPerSecond) {
  return 1000.0 * static_cast<double>(packets * kFull) / (PacingSchedule::kPaceFactor * bytesPerSecond);
}

// When chunk `chunk` of a burst leaves: after the first chunk of six full packets, four at a time.
double chunkOffsetMilliseconds(int chunk, double bytesPerSecond) {
  if (chunk == 0) return 0;
  return drainMilliseconds(6, bytesPerSecond) + (chunk - 1) * drainMilliseconds(4, bytesPerSecond);
}

struct FrameCase {
  std::string name;
  double streamBytesPerSecond;  // 0: no stream before the frame
  std::vector<std::size_t> sizes;
  // Per packet, the chunk of it that leaves together: its offset is that many chunk drains.
  std::vector<int> chunks;
};

std::vector<std::size_t> fullPackets(std::size_t count) { return std::vector<std::size_t>(count, kFull); }

// Six full packets, then four at a time.
std::vector<int> keyFrameChunks(std::size_t count) {
  std::vector<int> chunks;
  for (std::size_t i = 0; i < count; ++i) chunks.push_back(i < 6 ? 0 : static_cast<int>((i - 6) / 4 + 1));
  return chunks;
}

TEST(PacingSchedule, SpreadsAFrameInChunksAtTwiceTheStreamsRate) {
  constexpr double k1500Kbit = 1'500'000 / 8.0;
  constexpr double k6Mbit = 6'000'000 / 8.0;
  const std::vector<FrameCase> cases = {
      {"rate unknown: a key frame goes at once", 0, fullPackets(30), std::vector<int>(30, 0)},
      {"an ordinary frame of six full packets is one chunk", k1500Kbit, fullPackets(6),
       std::vector<int>(6, 0)},
      {"the seventh waits for the first chunk to drain", k1500Kbit, fullPackets(7), {0, 0, 0, 0, 0, 0, 1}},
      {"short packets: the chunk counts bytes", k1500Kbit, std::vector<std::size_t>(12, 600),
       std::vector<int>(12, 0)},
      {"a chunk is filled up to its bytes",
       k1500Kbit,
       {kFull, kFull, kFull, kFull, kFull, 900, 300, kFull},
       {0, 0, 0, 0, 0, 0, 0, 1}},
      {"behind the first chunk, four at a time", k1500Kbit, fullPackets(15), keyFrameChunks(15)},
      {"key frame of 30 at 1.5 Mbit/s", k1500Kbit, fullPackets(30), keyFrameChunks(30)},
      {"key frame of 30 at 6 Mbit/s", k6Mbit, fullPackets(30), keyFrameChunks(30)},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    PacingSchedule schedule;
    common::TimePoint at = common::TimePoint{} + 1h;
    if (c.streamBytesPerSecond > 0) at = feedSteadily(schedule, c.streamBytesPerSecond, at) + 20ms;
    const std::vector<double> offsets = frameOffsets(schedule, c.sizes, at);
    ASSERT_EQ(offsets.size(), c.chunks.size());
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      SCOPED_TRACE(i);
      if (c.chunks[i] == 0) {
        EXPECT_EQ(offsets[i], 0.0);
        continue;
      }
      // The frame's own bytes raise the measured rate a little as it arrives.
      const double expected = chunkOffsetMilliseconds(c.chunks[i], c.streamBytesPerSecond);
      EXPECT_NEAR(offsets[i], expected, 0.12 * expected);
      const auto first = std::ranges::find(c.chunks, c.chunks[i]) - c.chunks.begin();
      EXPECT_EQ(offsets[i], offsets[static_cast<std::size_t>(first)]) << "a chunk leaves together";
    }
  }
}

// The last chunk leaves once the 26 packets before it have drained at 375 kB/s: about 83 ms, a
// little less as the frame's own bytes raise the measured rate.
TEST(PacingSchedule, KeyFrameOfThirtyAtOneAndAHalfMegabitsTakesAboutItsPacedTime) {
  PacingSchedule schedule;
  const common::TimePoint at = feedSteadily(schedule, 1'500'000 / 8.0, common::TimePoint{} + 1h) + 20ms;
  const std::vector<double> offsets = frameOffsets(schedule, fullPackets(30), at);
  const double paced = 1000.0 * 26 * kFull / (2 * 1'500'000 / 8.0);
  EXPECT_GT(offsets.back(), 0.85 * paced);
  EXPECT_LE(offsets.back(), paced);
}

// A frame arriving while the one before it is still being spread queues behind it, so per-stream
// order holds; once the stream has been quiet for a chunk's drain a small frame goes at once.
TEST(PacingSchedule, LaterFramesQueueBehindAndQuietResetsTheQueue) {
  constexpr double kRate = 1'500'000 / 8.0;
  PacingSchedule schedule;
  const common::TimePoint at = feedSteadily(schedule, kRate, common::TimePoint{} + 1h) + 20ms;
  const std::vector<double> keyFrame = frameOffsets(schedule, fullPackets(30), at);
  const common::TimePoint next = at + 33ms;
  const std::vector<double> following = frameOffsets(schedule, fullPackets(2), next);
  EXPECT_GE(Milliseconds(next - at).count() + following.front(), keyFrame.back());
  const common::TimePoint later = at + 500ms;
  EXPECT_EQ(frameOffsets(schedule, fullPackets(4), later), std::vector<double>(4, 0.0));
}

// A stream whose rate jumps is held no longer than kMaxHold while the estimate catches up, and
// is then paced at its new rate; after a silence longer than the window the rate is unknown.
TEST(PacingSchedule, RateJumpsAreBoundedThenFollowed) {
  PacingSchedule schedule;
  common::TimePoint at = feedSteadily(schedule, 500'000 / 8.0, common::TimePoint{} + 1h) + 20ms;
  const std::vector<double> burst = frameOffsets(schedule, fullPackets(200), at);
  EXPECT_EQ(burst.back(), Milliseconds(PacingSchedule::kMaxHold).count());

  common::Duration latest{};
  at = feedSteadily(schedule, 6'000'000 / 8.0, at + 200ms, latest) + 20ms;
  EXPECT_GT(latest, common::Duration::zero());
  EXPECT_LE(latest, PacingSchedule::kMaxHold);
  const auto rate = schedule.Rate(at);
  ASSERT_TRUE(rate.has_value());
  EXPECT_NEAR(*rate, 6'000'000 / 8.0, 0.05 * 6'000'000 / 8.0);
  const std::vector<double> keyFrame = frameOffsets(schedule, fullPackets(30), at);
  EXPECT_NEAR(keyFrame.back(), chunkOffsetMilliseconds(6, 6'000'000 / 8.0),
              drainMilliseconds(4, 6'000'000 / 8.0));

  at += PacingSchedule::kRateBuckets * PacingSchedule::kRateBucket + 1s;
  EXPECT_EQ(frameOffsets(schedule, fullPackets(30), at), std::vector<double>(30, 0.0));
  EXPECT_FALSE(schedule.Rate(at).has_value());
}

}  // namespace
}  // namespace sidecar
