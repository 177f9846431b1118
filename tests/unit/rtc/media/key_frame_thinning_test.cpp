#include "rtc/media/key_frame_thinning.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rtc/rtp/vp8_payload_descriptor.hpp"

namespace rtc::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A VP8 packet as ffmpeg sends one: X and I set, a 15-bit picture ID, S on a frame's first
// packet, then the VP8 payload header whose low bit is P (0 on a key frame).
Bytes Vp8Datagram(std::uint16_t sequence, std::uint32_t timestamp, std::uint16_t pictureId, bool start,
                  bool key, bool longPictureId = true) {
  Bytes bytes = {0x80,
                 0x60,
                 static_cast<std::uint8_t>(sequence >> 8),
                 static_cast<std::uint8_t>(sequence),
                 static_cast<std::uint8_t>(timestamp >> 24),
                 static_cast<std::uint8_t>(timestamp >> 16),
                 static_cast<std::uint8_t>(timestamp >> 8),
                 static_cast<std::uint8_t>(timestamp),
                 1,
                 2,
                 3,
                 4};
  bytes.push_back(static_cast<std::uint8_t>(0x80 | (start ? 0x10 : 0)));
  bytes.push_back(0x80);
  if (longPictureId) {
    bytes.push_back(static_cast<std::uint8_t>(0x80 | (pictureId >> 8)));
    bytes.push_back(static_cast<std::uint8_t>(pictureId));
  } else {
    bytes.push_back(static_cast<std::uint8_t>(pictureId & 0x7f));
  }
  bytes.push_back(start && key ? 0x00 : 0x01);
  bytes.push_back(0xAB);
  return bytes;
}

rtp::RtpPacket Parse(const Bytes& bytes) {
  rtp::RtpPacket packet;
  EXPECT_TRUE(rtp::ParseRtp(bytes, packet));
  return packet;
}

TEST(Vp8FrameParts, KeyFramesAreFoundByTheirFirstPacketAndTimestamp) {
  struct Case {
    Bytes datagram;
    rtp::FramePart expected;
  };
  const std::vector<Case> cases = {
      {Vp8Datagram(1, 100, 1, true, false), rtp::FramePart::kFrameStart},    // delta frame start
      {Vp8Datagram(2, 100, 1, false, false), rtp::FramePart::kOther},        // rest of it
      {Vp8Datagram(3, 200, 2, true, true), rtp::FramePart::kKeyFrameStart},  // key frame start
      {Vp8Datagram(4, 200, 2, false, false), rtp::FramePart::kKeyFrame},  // P of a later packet is no header
      {Vp8Datagram(5, 200, 2, false, false), rtp::FramePart::kKeyFrame},
      {Vp8Datagram(6, 300, 3, false, false), rtp::FramePart::kOther},  // a frame whose start was lost
      {Vp8Datagram(7, 400, 4, true, true, false), rtp::FramePart::kKeyFrameStart},  // 7-bit picture ID
      {Vp8Datagram(8, 500, 5, true, false), rtp::FramePart::kFrameStart},
      {Vp8Datagram(9, 500, 5, false, false), rtp::FramePart::kOther},
      {Bytes{0x80, 0x60, 0, 10, 0, 0, 2, 88, 1, 2, 3, 4, 0x90}, rtp::FramePart::kOther},  // cut short
  };
  Vp8FrameParts parts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(parts.Classify(Parse(cases[i].datagram)), cases[i].expected) << "packet " << i;
  }
}

// A stream of frames described as (packets, key); sequence numbers and picture IDs start where
// the caller says and wrap as the stream's would.
struct StreamPacket {
  Bytes bytes;
  rtp::FramePart part;
};

std::vector<StreamPacket> Stream(std::uint16_t firstSequence, std::uint16_t firstPictureId,
                                 const std::vector<std::pair<int, bool>>& frames, bool longPictureId = true) {
  std::vector<StreamPacket> out;
  Vp8FrameParts parts;
  std::uint16_t sequence = firstSequence;
  std::uint16_t pictureId = firstPictureId;
  std::uint32_t timestamp = 90000;
  for (const auto& [count, key] : frames) {
    for (int i = 0; i < count; ++i) {
      Bytes bytes = Vp8Datagram(sequence++, timestamp, pictureId, i == 0, key, longPictureId);
      const rtp::FramePart part = parts.Classify(Parse(bytes));
      out.push_back({std::move(bytes), part});
    }
    pictureId = static_cast<std::uint16_t>((pictureId + 1) & (longPictureId ? 0x7fff : 0x7f));
    timestamp += 3000;
  }
  return out;
}

struct Sent {
  std::uint16_t sequence;
  std::uint16_t pictureId;
  std::uint32_t timestamp;
  std::uint16_t streamSequence;
};

// Runs the stream through a thinning with the mode asked for before each packet, and applies its
// renumbering to a copy of each packet sent, as a track does.
std::vector<Sent> Thin(KeyFrameThinning& thinning, const std::vector<StreamPacket>& stream,
                       const std::vector<VideoMode>& wanted) {
  std::vector<Sent> sent;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    rtp::RtpPacket packet = Parse(stream[i].bytes);
    packet.framePart = stream[i].part;
    auto renumbering = thinning.Next(packet, wanted[i]);
    if (!renumbering) continue;
    Bytes copy = stream[i].bytes;
    ApplyRenumbering(copy, packet.payload.size(), *renumbering);
    rtp::RtpPacket out = Parse(copy);
    auto indices = rtp::ReadVp8Indices(out.payload);
    sent.push_back(
        {out.sequenceNumber, indices->pictureId.value_or(0), out.timestamp, packet.sequenceNumber});
  }
  return sent;
}

void ExpectConsecutive(const std::vector<Sent>& sent, std::uint16_t pictureMask) {
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, static_cast<std::uint16_t>(sent[i - 1].sequence + 1)) << "packet " << i;
    const bool sameFrame = sent[i].timestamp == sent[i - 1].timestamp;
    EXPECT_EQ(sent[i].pictureId, (sent[i - 1].pictureId + (sameFrame ? 0 : 1)) & pictureMask)
        << "packet " << i;
  }
}

TEST(KeyFrameThinning, FullModePassesTheStreamUnchanged) {
  auto stream = Stream(100, 7, {{3, true}, {2, false}, {2, false}});
  KeyFrameThinning thinning(std::make_shared<ThinningShifts>());
  auto sent = Thin(thinning, stream, std::vector(stream.size(), VideoMode::kFull));
  ASSERT_EQ(sent.size(), stream.size());
  EXPECT_TRUE(thinning.Unchanged());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].sequence, sent[i].streamSequence);
}

// Key frames only, across the wrap of both the sequence number and the picture ID, in both widths.
TEST(KeyFrameThinning, KeyFramesOnlyAreSentConsecutivelyAcrossWraps) {
  struct Case {
    const char* name;
    std::uint16_t firstSequence;
    std::uint16_t firstPictureId;
    bool longPictureId;
  };
  const Case cases[] = {
      {"no wrap", 1000, 10, true},
      {"sequence wraps", 65530, 10, true},
      {"15-bit picture ID wraps", 2000, 0x7ffd, true},
      {"7-bit picture ID wraps", 65533, 0x7d, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = Stream(c.firstSequence, c.firstPictureId,
                         {{3, true},
                          {2, false},
                          {2, false},
                          {4, true},
                          {1, false},
                          {2, false},
                          {2, false},
                          {3, true},
                          {2, false}},
                         c.longPictureId);
    KeyFrameThinning thinning(std::make_shared<ThinningShifts>());
    auto sent = Thin(thinning, stream, std::vector(stream.size(), VideoMode::kKeyFrames));
    ASSERT_EQ(sent.size(), 10u);  // the three key frames
    EXPECT_EQ(sent.front().sequence, c.firstSequence);
    EXPECT_EQ(sent.front().pictureId, c.firstPictureId);
    ExpectConsecutive(sent, c.longPictureId ? 0x7fff : 0x7f);
    // Timestamps are the stream's own.
    EXPECT_EQ(sent[3].timestamp, 90000u + 3 * 3000);
  }
}

// Down at the next frame's first packet, up only at a key frame's: what is sent is whole frames,
// numbered on.
TEST(KeyFrameThinning, FallingBackWaitsForTheNextFrameAndComingBackForAKeyFrame) {
  auto stream = Stream(700, 90, {{3, true}, {2, false}, {2, false}, {2, false}, {3, true}, {2, false}});
  std::vector<VideoMode> wanted(stream.size(), VideoMode::kKeyFrames);
  // Key frames asked for from the second frame's second packet; full again from the fifth
  // frame's second packet.
  for (std::size_t i = 0; i < 4; ++i) wanted[i] = VideoMode::kFull;
  for (std::size_t i = 10; i < wanted.size(); ++i) wanted[i] = VideoMode::kFull;
  KeyFrameThinning thinning(std::make_shared<ThinningShifts>());
  auto sent = Thin(thinning, stream, wanted);
  // Frames 1 and 2 whole, frames 3 and 4 skipped, key frame 5, and frame 6 skipped: the way back
  // waits for the next key frame.
  std::vector<std::uint16_t> streamSequences;
  for (const Sent& s : sent) streamSequences.push_back(s.streamSequence);
  EXPECT_EQ(streamSequences, (std::vector<std::uint16_t>{700, 701, 702, 703, 704, 709, 710, 711}));
  ExpectConsecutive(sent, 0x7fff);
  EXPECT_EQ(thinning.Mode(), VideoMode::kKeyFrames);
}

// Asked while a frame is under way, a change waits for the frame's end; the way back waits for a
// key frame's first packet.
TEST(KeyFrameThinning, ModeChangesWaitForAKeyFrame) {
  auto stream = Stream(500, 40, {{2, false}, {3, true}, {2, false}, {2, false}, {3, true}, {2, false}});
  std::vector<VideoMode> wanted(stream.size(), VideoMode::kKeyFrames);
  // Key frames asked for from the first frame's second packet, full again from the third frame on.
  wanted[0] = VideoMode::kFull;
  for (std::size_t i = 5; i < wanted.size(); ++i) wanted[i] = VideoMode::kFull;
  KeyFrameThinning thinning(std::make_shared<ThinningShifts>());
  auto sent = Thin(thinning, stream, wanted);
  // All of frame 1 (the switch waits), key frame 2, frames 3 and 4 skipped, key frame 5 (the way
  // back waits for it too), frame 6.
  std::vector<std::uint16_t> streamSequences;
  for (const Sent& s : sent) streamSequences.push_back(s.streamSequence);
  EXPECT_EQ(streamSequences, (std::vector<std::uint16_t>{500, 501, 502, 503, 504, 509, 510, 511, 512, 513}));
  ExpectConsecutive(sent, 0x7fff);
  EXPECT_EQ(thinning.Mode(), VideoMode::kFull);
  EXPECT_FALSE(thinning.Unchanged());  // still renumbered by what it skipped
}

// The viewer's NACKs map back to the stream's numbers across several skip runs and the wrap.
TEST(ThinningShifts, EveryNumberSentMapsBackToTheStreams) {
  auto stream = Stream(65500, 0x7ff0,
                       {{3, true},
                        {2, false},
                        {2, false},
                        {4, true},
                        {1, false},
                        {2, false},
                        {3, true},
                        {2, false},
                        {2, false},
                        {2, false},
                        {3, true},
                        {2, false},
                        {3, true}});
  std::vector<VideoMode> wanted(stream.size(), VideoMode::kKeyFrames);
  for (std::size_t i = 0; i < 5; ++i) wanted[i] = VideoMode::kFull;
  auto shifts = std::make_shared<ThinningShifts>();
  KeyFrameThinning thinning(shifts);
  auto sent = Thin(thinning, stream, wanted);
  ASSERT_FALSE(sent.empty());
  for (const Sent& s : sent) {
    auto shift = shifts->Find(s.sequence);
    ASSERT_TRUE(shift) << s.sequence;
    EXPECT_EQ(static_cast<std::uint16_t>(s.sequence + shift->sequenceNumbers), s.streamSequence);
  }
}

TEST(ThinningShifts, ForgetsNumbersOlderThanItsEntries) {
  ThinningShifts shifts;
  EXPECT_EQ(shifts.Find(123)->sequenceNumbers, 0);  // nothing skipped yet
  std::uint16_t first = 0;
  for (std::uint16_t i = 1; i <= ThinningShifts::kEntries + 1; ++i) {
    shifts.Record(static_cast<std::uint16_t>(i * 100), {static_cast<std::uint16_t>(i * 10), i});
    if (i == 2) first = 200;
  }
  EXPECT_FALSE(shifts.Find(150));  // before the oldest entry still kept
  EXPECT_EQ(shifts.Find(first)->sequenceNumbers, 20);
  EXPECT_EQ(shifts.Find(first)->pictureIds, 2);
  auto newest = shifts.Find(static_cast<std::uint16_t>((ThinningShifts::kEntries + 1) * 100 + 5));
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->sequenceNumbers, (ThinningShifts::kEntries + 1) * 10);
}

}  // namespace
}  // namespace rtc::media
