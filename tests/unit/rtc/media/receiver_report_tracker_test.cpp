#include "rtc/media/receiver_report_tracker.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtcp/picture_loss_indication.hpp"
#include "rtc/rtcp/receiver_report.hpp"
#include "rtc/rtcp/sender_report.hpp"

namespace rtc::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kVideo = 0x1111;
constexpr std::uint32_t kAudio = 0x2222;
constexpr std::uint64_t kPacketsSent = 1000;
const common::TimePoint kSentAt{100s};
// NTP 0x00010002.00030000: its middle 32 bits, as a receiver's LSR names it, are 0x00020003.
constexpr rtcp::NtpTime kSentNtp{0x00010002, 0x00030000};
constexpr std::uint32_t kLsr = 0x00020003;

template <typename Packet>
Bytes Serialise(const Packet& packet) {
  Bytes bytes(packet.Size());
  EXPECT_EQ(packet.Write(bytes), bytes.size());
  return bytes;
}

Bytes SenderReportAt(std::uint32_t ssrc, rtcp::NtpTime ntp) {
  rtcp::SenderReport report;
  report.ssrc = ssrc;
  report.ntpTime = ntp;
  return Serialise(report);
}

Bytes ReceiverReportWith(const rtcp::ReportBlock& block) {
  rtcp::ReceiverReport report;
  report.ssrc = 0x9999;
  report.reports[0] = block;
  report.reportCount = 1;
  return Serialise(report);
}

// Two local streams; one sender report of the video stream has gone out.
void SendOneReport(ReceiverReportTracker& tracker) {
  tracker.AddLocalStream(MediaKind::kVideo, kVideo, 90000);
  tracker.AddLocalStream(MediaKind::kAudio, kAudio, 48000);
  tracker.OnRtcpSent(SenderReportAt(kVideo, kSentNtp), kSentAt);
}

RemoteReceptionStats VideoStats(const ReceiverReportTracker& tracker) { return tracker.Streams().at(0); }

TEST(ReceiverReportTrackerTest, ReportBlocksAreTakenOrClamped) {
  // Half a second of DLSR, received 520 ms after the report went out: 20 ms round trip.
  const rtcp::ReportBlock honest{kVideo, 64, 10, 5000, 900, kLsr, 32768};
  struct Case {
    const char* name;
    rtcp::ReportBlock block;
    bool reported;
    double fractionLost;
    std::int64_t cumulativeLost;
    double jitterSeconds;
    std::optional<double> roundTrip;
  };
  auto with = [&honest](auto change) {
    rtcp::ReportBlock block = honest;
    change(block);
    return block;
  };
  const std::vector<Case> cases = {
      {"honest", honest, true, 0.25, 10, 0.01, 0.02},
      {"DLSR longer than the time since sending", with([](auto& b) { b.delaySinceLastSenderReport = 65536; }),
       true, 0.25, 10, 0.01, std::nullopt},
      {"LSR of no report we sent", with([](auto& b) { b.lastSenderReport = kLsr + 1; }), true, 0.25, 10, 0.01,
       std::nullopt},
      {"no sender report received yet", with([](auto& b) { b.lastSenderReport = 0; }), true, 0.25, 10, 0.01,
       std::nullopt},
      {"negative cumulative loss", with([](auto& b) { b.cumulativeLost = -5; }), true, 0.25, 0, 0.01, 0.02},
      {"more lost than sent", with([](auto& b) { b.cumulativeLost = 0x7FFFFF; }), true, 0.25, kPacketsSent,
       0.01, 0.02},
      {"absurd jitter", with([](auto& b) { b.jitter = 0xFFFFFFFF; }), true, 0.25, 10, 0, 0.02},
      {"about a stream we do not send", with([](auto& b) { b.ssrc = 0x3333; }), false, 0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverReportTracker tracker;
    SendOneReport(tracker);
    tracker.OnRtcpReceived(ReceiverReportWith(c.block), kSentAt + 520ms, kPacketsSent);
    const RemoteReceptionStats stats = VideoStats(tracker);
    EXPECT_EQ(stats.reported, c.reported);
    EXPECT_DOUBLE_EQ(stats.fractionLost, c.fractionLost);
    EXPECT_EQ(stats.cumulativeLost, c.cumulativeLost);
    EXPECT_DOUBLE_EQ(stats.jitterSeconds, c.jitterSeconds);
    ASSERT_EQ(stats.roundTripSeconds.has_value(), c.roundTrip.has_value());
    const auto shared = tracker.RoundTrip()->Smoothed();
    ASSERT_EQ(shared.has_value(), c.roundTrip.has_value());
    if (c.roundTrip) {
      EXPECT_NEAR(*stats.roundTripSeconds, *c.roundTrip, 1e-6);
      EXPECT_NEAR(std::chrono::duration<double>(*shared).count(), *c.roundTrip, 1e-6);
    }
  }
}

// The connection's shared estimate starts at the first sample and moves an eighth of the way
// towards each later one, whichever stream it came from.
TEST(ReceiverReportTrackerTest, RoundTripSamplesOfAnyStreamFeedOneSmoothedEstimate) {
  ReceiverReportTracker tracker;
  SendOneReport(tracker);
  tracker.OnRtcpSent(SenderReportAt(kAudio, {kSentNtp.seconds + 1, 0}), kSentAt);
  tracker.OnRtcpReceived(ReceiverReportWith({kVideo, 0, 0, 0, 0, kLsr, 0}), kSentAt + 20ms, kPacketsSent);
  EXPECT_EQ(tracker.RoundTrip()->Smoothed(), common::Duration(20ms));
  tracker.OnRtcpReceived(ReceiverReportWith({kAudio, 0, 0, 0, 0, (kSentNtp.seconds + 1) << 16, 0}),
                         kSentAt + 100ms, kPacketsSent);
  EXPECT_EQ(tracker.RoundTrip()->Smoothed(), common::Duration(30ms));
}

TEST(ReceiverReportTrackerTest, LossNeverFallsAndStaleReportsAreForgotten) {
  ReceiverReportTracker tracker;
  SendOneReport(tracker);
  tracker.OnRtcpReceived(ReceiverReportWith({kVideo, 0, 50, 0, 0, kLsr, 0}), kSentAt + 10ms, kPacketsSent);
  tracker.OnRtcpReceived(ReceiverReportWith({kVideo, 0, 20, 0, 0, kLsr, 0}), kSentAt + 20ms, kPacketsSent);
  EXPECT_EQ(VideoStats(tracker).cumulativeLost, 50);
  EXPECT_NEAR(*VideoStats(tracker).roundTripSeconds, 0.02, 1e-6);

  // Once a full history of later reports has gone out, the first one no longer gives a time.
  for (std::uint32_t i = 1; i <= ReceiverReportTracker::kSentReportHistory; ++i) {
    tracker.OnRtcpSent(SenderReportAt(kVideo, {kSentNtp.seconds + i, 0}), kSentAt + i * 500ms);
  }
  tracker.OnRtcpReceived(ReceiverReportWith({kVideo, 0, 50, 0, 0, kLsr, 0}), kSentAt + 9s, kPacketsSent);
  EXPECT_NEAR(*VideoStats(tracker).roundTripSeconds, 0.02, 1e-6);  // the earlier sample stays
}

TEST(ReceiverReportTrackerTest, CountsNackedPacketsAndPlisForOurStreamsOnly) {
  ReceiverReportTracker tracker;
  SendOneReport(tracker);
  rtcp::GenericNack nack;
  nack.senderSsrc = 0x9999;
  nack.mediaSsrc = kVideo;
  const std::array<std::uint16_t, 3> lost = {10, 12, 40};
  ASSERT_EQ(nack.AddLost(lost), lost.size());
  rtcp::GenericNack foreignNack = nack;
  foreignNack.mediaSsrc = 0x3333;
  tracker.OnRtcpReceived(Serialise(nack), kSentAt, kPacketsSent);
  tracker.OnRtcpReceived(Serialise(foreignNack), kSentAt, kPacketsSent);
  tracker.OnRtcpReceived(Serialise(rtcp::PictureLossIndication{0x9999, kVideo}), kSentAt, kPacketsSent);
  tracker.OnRtcpReceived(Serialise(rtcp::PictureLossIndication{0x9999, 0x3333}), kSentAt, kPacketsSent);
  EXPECT_EQ(tracker.NackedPackets(), 3u);
  EXPECT_EQ(tracker.PictureLossIndications(), 1u);
}

}  // namespace
}  // namespace rtc::media
