#include "rtc/media/sender_report_generator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "fake_output.hpp"

namespace rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeOutput;
using Bytes = std::vector<std::uint8_t>;

const common::TimePoint kStart{100s};
// Unix 1700000000.5 s: 3908988800.5 s since 1900, exact in double precision.
const WallClock::time_point kWallclock{std::chrono::duration_cast<WallClock::duration>(1700000000500ms)};

StreamInfo VideoStream(std::uint32_t ssrc) {
  StreamInfo stream;
  stream.kind = MediaKind::kVideo;
  stream.ssrc = ssrc;
  stream.payloadType = 96;
  stream.codec = RtpCodecCapability{"video/VP8", 90000, 0, "", {}};
  return stream;
}

OutgoingRtp Packet(std::uint16_t sequence, std::uint32_t timestamp, std::size_t payloadSize) {
  return OutgoingRtp{{}, sequence, timestamp, payloadSize};
}

TEST(SenderReportGeneratorTest, ReportIsByteExact) {
  SenderReportGenerator generator;
  auto hook = generator.BindLocalStream(VideoStream(0x11223344), kStart);
  ASSERT_TRUE(hook);
  ASSERT_TRUE(hook->OnRtp(Packet(100, 1000, 500), kStart));
  ASSERT_TRUE(hook->OnRtp(Packet(102, 7000, 300), kStart + 10ms));
  // Reordered: counted, but 102 stays the newest by sequence number.
  ASSERT_TRUE(hook->OnRtp(Packet(101, 4000, 200), kStart + 20ms));

  FakeOutput output;
  generator.OnTimer(kStart + 1s, kWallclock, output);
  // Bound at kStart, first report at kStart + 1 s: 990 ms after 102 was written.
  // RTP timestamp 7000 + 0.99 s * 90000 = 96100.
  const Bytes expected = {
      0x80, 0xC8, 0x00, 0x06,  // V=2 P=0 RC=0, PT=200, length 6
      0x11, 0x22, 0x33, 0x44,  // SSRC of sender
      0xE8, 0xFE, 0x6F, 0x80,  // NTP seconds 3908988800
      0x7F, 0xFF, 0xFF, 0xFF,  // NTP fraction 0.5 * 4294967295, truncated
      0x00, 0x01, 0x77, 0x64,  // RTP timestamp 96100
      0x00, 0x00, 0x00, 0x03,  // packet count
      0x00, 0x00, 0x03, 0xE8,  // octet count 1000 (payload only)
  };
  ASSERT_EQ(output.rtcp.size(), 1u);
  EXPECT_EQ(output.rtcp[0], expected);
}

TEST(SenderReportGeneratorTest, ExtrapolatedTimestampWrapsAt32Bits) {
  SenderReportGenerator::Stream stream(1, 90000);
  ASSERT_TRUE(stream.OnRtp(Packet(7, 0xFFFFFF00, 10), kStart));
  auto report = stream.Report(kStart + 250ms, kWallclock);
  // 0xFFFFFF00 + 22500 = 2^32 + 22244.
  EXPECT_EQ(Bytes(report.begin() + 16, report.begin() + 20), (Bytes{0x00, 0x00, 0x56, 0xE4}));
}

TEST(SenderReportGeneratorTest, NoPacketYetReportsZeroes) {
  SenderReportGenerator::Stream stream(1, 48000);
  auto report = stream.Report(kStart + 5s, kWallclock);
  EXPECT_EQ(Bytes(report.begin() + 16, report.end()), Bytes(12, 0));
}

TEST(SenderReportGeneratorTest, ReportsEveryStreamOncePerSecondAloneAndStopsAfterUnbind) {
  SenderReportGenerator generator;
  EXPECT_FALSE(generator.NextDeadline());
  generator.BindLocalStream(VideoStream(1), kStart);
  generator.BindLocalStream(VideoStream(2), kStart + 300ms);
  EXPECT_EQ(generator.NextDeadline(), kStart + 1s);

  FakeOutput output;
  generator.OnTimer(kStart + 1s, kWallclock, output);
  ASSERT_EQ(output.rtcp.size(), 2u);
  for (const auto& packet : output.rtcp) EXPECT_EQ(packet.size(), 28u);  // SR alone, no SDES
  EXPECT_EQ(output.rtcp[0][7], 1);
  EXPECT_EQ(output.rtcp[1][7], 2);
  EXPECT_EQ(generator.NextDeadline(), kStart + 2s);

  generator.UnbindLocalStream(1);
  generator.OnTimer(kStart + 2s, kWallclock, output);
  ASSERT_EQ(output.rtcp.size(), 3u);
  EXPECT_EQ(output.rtcp[2][7], 2);

  generator.UnbindLocalStream(2);
  EXPECT_FALSE(generator.NextDeadline());
}

}  // namespace
}  // namespace rtc::media
