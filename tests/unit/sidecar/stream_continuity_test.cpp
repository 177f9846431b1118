#include "sidecar/stream_continuity.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sidecar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// A VP8 packet whose descriptor carries a 15-bit picture ID, TL0PICIDX and KEYIDX.
struct Sent {
  std::uint16_t seq;
  std::uint32_t ts;
  std::uint16_t pictureId;
  std::uint8_t tl0;
  std::uint8_t keyIdx;
};

Bytes vp8Packet(const Sent& s) {
  return {0x80,
          96,
          static_cast<std::uint8_t>(s.seq >> 8),
          static_cast<std::uint8_t>(s.seq),
          static_cast<std::uint8_t>(s.ts >> 24),
          static_cast<std::uint8_t>(s.ts >> 16),
          static_cast<std::uint8_t>(s.ts >> 8),
          static_cast<std::uint8_t>(s.ts),
          0,
          0,
          0,
          1,
          0x90,  // X S
          0xd0,  // I L K
          static_cast<std::uint8_t>(0x80 | s.pictureId >> 8),
          static_cast<std::uint8_t>(s.pictureId),
          s.tl0,
          s.keyIdx,
          0x9d};
}

// Feeds `sent` through the continuity at `at` and reads back what a viewer would get.
Sent forward(StreamContinuity& continuity, const Sent& sent, common::TimePoint at) {
  Bytes datagram = vp8Packet(sent);
  rtc::rtp::RtpPacket packet;
  EXPECT_TRUE(rtc::rtp::ParseRtp(datagram, packet));
  continuity.Apply(datagram, packet, at);
  rtc::rtp::RtpPacket out;
  EXPECT_TRUE(rtc::rtp::ParseRtp(datagram, out));
  EXPECT_EQ(out.sequenceNumber, packet.sequenceNumber);
  EXPECT_EQ(out.timestamp, packet.timestamp);
  auto indices = rtc::rtp::ReadVp8Indices(out.payload);
  return {out.sequenceNumber, out.timestamp, *indices->pictureId, *indices->tl0PicIdx, *indices->keyIdx};
}

bool operator==(const Sent& a, const Sent& b) {
  return a.seq == b.seq && a.ts == b.ts && a.pictureId == b.pictureId && a.tl0 == b.tl0 &&
         a.keyIdx == b.keyIdx;
}

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "seq=" << s.seq << " ts=" << s.ts << " pid=" << s.pictureId << " tl0=" << int(s.tl0)
            << " keyidx=" << int(s.keyIdx);
}

TEST(StreamContinuity, TheFirstEncoderPassesUnchanged) {
  StreamContinuity continuity(90000, true);
  common::TimePoint t0{};
  continuity.BeginEncoder();
  // Loss, reordering, a sequence wrap and a picture-ID wrap all pass as sent.
  const Sent sent[] = {{65534, 4000000000u, 0x7ffe, 255, 31},
                       {65535, 4000003000u, 0x7fff, 0, 0},
                       {2, 4000009000u, 1, 2, 2},
                       {1, 4000006000u, 0, 1, 1}};
  for (const auto& s : sent) EXPECT_EQ(forward(continuity, s, t0 + milliseconds(5)), s);
}

TEST(StreamContinuity, EveryLaterEncoderContinuesFromTheLastPacketForwarded) {
  struct Case {
    const char* name;
    Sent first;  // the new encoder's first packet
  };
  const Case cases[] = {
      {"a little ahead", {1200, 77, 3, 9, 4}},
      {"a little behind", {990, 77, 3, 9, 4}},
      {"far away", {40000, 3000000000u, 0x5000, 200, 20}},
      {"the same numbers", {1000, 90000, 10, 1, 1}},
  };
  for (const auto& c : cases) {
    StreamContinuity continuity(90000, true);
    common::TimePoint t0{};
    continuity.BeginEncoder();
    forward(continuity, {999, 87000, 9, 0, 0}, t0);
    forward(continuity, {1000, 90000, 10, 1, 1}, t0 + milliseconds(33));
    continuity.BeginEncoder();
    // 200 ms later at 90 kHz is 18000 ticks past the last timestamp forwarded.
    common::TimePoint t1 = t0 + milliseconds(233);
    EXPECT_EQ(forward(continuity, c.first, t1), (Sent{1001, 108000, 11, 2, 2})) << c.name;
    Sent next{static_cast<std::uint16_t>(c.first.seq + 1), c.first.ts + 3000,
              static_cast<std::uint16_t>(c.first.pictureId + 1), static_cast<std::uint8_t>(c.first.tl0 + 1),
              c.first.keyIdx};
    EXPECT_EQ(forward(continuity, next, t1 + milliseconds(33)), (Sent{1002, 111000, 12, 3, 2})) << c.name;
  }
}

TEST(StreamContinuity, IndicesWrapAtTheirWidthAndTimestampsAtLeastAdvance) {
  StreamContinuity continuity(48000, true);
  common::TimePoint t0{};
  forward(continuity, {65535, 0xffffffffu, 0x7fff, 255, 31}, t0);
  continuity.BeginEncoder();
  // No time passed: the timestamp still moves on by one tick.
  EXPECT_EQ(forward(continuity, {17, 5, 100, 50, 7}, t0), (Sent{0, 0, 0, 0, 0}));
  // A late packet of the new encoder keeps its place relative to the first.
  EXPECT_EQ(forward(continuity, {16, 4, 99, 49, 7}, t0), (Sent{65535, 0xffffffffu, 0x7fff, 255, 0}));
}

TEST(StreamContinuity, AudioContinuesSequenceAndTimestampOnly) {
  StreamContinuity continuity(48000, false);
  common::TimePoint t0{};
  Bytes opus = {0x80, 111, 0, 10, 0, 0, 0x03, 0xc0, 0, 0, 0, 2, 0x90, 0x80, 0x81, 0x23};
  rtc::rtp::RtpPacket packet;
  ASSERT_TRUE(rtc::rtp::ParseRtp(opus, packet));
  continuity.Apply(opus, packet, t0);
  continuity.BeginEncoder();
  Bytes next = {0x80, 111, 0x30, 0x39, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 3, 0x90, 0x80, 0x81, 0x23};
  ASSERT_TRUE(rtc::rtp::ParseRtp(next, packet));
  continuity.Apply(next, packet, t0 + milliseconds(20));
  // Sequence 11, timestamp 960 + 960 ticks; the payload is not a VP8 descriptor and stays as sent.
  EXPECT_EQ(next, (Bytes{0x80, 111, 0, 11, 0, 0, 0x07, 0x80, 0, 0, 0, 3, 0x90, 0x80, 0x81, 0x23}));
}

}  // namespace
}  // namespace sidecar
