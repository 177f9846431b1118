#include "sidecar/reports.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "fake_peer_connection.hpp"
#include "rtc/pc/event_loop.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::FakePeerConnection;

const rtc::media::RtpCodecCapability kVp8{"video/VP8", 90000, 0, "", {}};
const rtc::media::RtpCodecCapability kOpus{"audio/opus", 48000, 2, "", {}};

// The service's log lines of one call, date prefix removed.
template <typename F>
std::vector<std::string> logOf(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    lines.push_back(line.size() > 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

struct PeerFixture {
  PeerFixture() {
    peer->ID = "p1";
    peer->PC = rtc::pc::PeerConnectionHandle(pc);
    peer->VideoTrack = *rtc::media::LocalRtpTrack::Create(kVp8, "video", "vexlo-stream");
    peer->AudioTrack = *rtc::media::LocalRtpTrack::Create(kOpus, "audio", "vexlo-stream");
  }
  std::shared_ptr<FakePeerConnection> pc = std::make_shared<FakePeerConnection>();
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
};

TEST(SenderReportCompound, MatchesTheHandComputedPacket) {
  const Bytes expected = {
      0x80, 0xc8, 0x00, 0x06,  // V=2 P=0 RC=0, PT=200 (SR), length 6
      0x01, 0x02, 0x03, 0x04,  // SSRC of sender
      0xe1, 0x23, 0x45, 0x67,  // NTP seconds
      0x89, 0xab, 0xcd, 0xef,  // NTP fraction
      0x00, 0x01, 0x5f, 0x90,  // RTP timestamp 90000
      0x00, 0x00, 0x00, 0x05,  // packet count
      0x00, 0x00, 0x03, 0xe8,  // octet count 1000
      0x81, 0xca, 0x00, 0x05,  // V=2 P=0 SC=1, PT=202 (SDES), length 5
      0x01, 0x02, 0x03, 0x04,  // chunk SSRC
      0x01, 0x0c, 'v',  'e',   // CNAME, 12 octets
      'x',  'l',  'o',  '-',  's', 't', 'r', 'e', 'a', 'm', 0x00, 0x00,  // end of items, padding to 32 bits
  };
  std::array<std::uint8_t, 128> out{};
  std::size_t n = buildSenderReportCompound(0x01020304, {0xe1234567, 0x89abcdef}, 90000, 5, 1000, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), expected);
}

TEST(ConnectionState, ConnectedActivatesAndResolvesSsrcsOthersDeactivate) {
  PeerFixture f;
  f.pc->senders = {std::make_shared<rtc::media::RtpSender>(f.peer->VideoTrack, 1111),
                   std::make_shared<rtc::media::RtpSender>(f.peer->AudioTrack, 2222)};
  std::weak_ptr<Peer> weak = f.peer;
  using S = rtc::pc::IceConnectionState;

  auto checking = logOf([&] { onConnectionStateChange("p1", weak, S::kChecking); });
  EXPECT_EQ(checking[0], "[Peer p1] ICE: checking");
  EXPECT_FALSE(f.peer->Active);

  for (int round = 0; round < 2; ++round) {
    auto connected = logOf([&] { onConnectionStateChange("p1", weak, S::kConnected); });
    ASSERT_GE(connected.size(), 3u);
    EXPECT_EQ(connected[0], "[Peer p1] ICE: connected");
    EXPECT_EQ(connected[1], "[Peer p1] Video SSRC resolved: 1111");
    EXPECT_EQ(connected[2], "[Peer p1] Audio SSRC resolved: 2222");
    EXPECT_TRUE(f.peer->Active);
    EXPECT_EQ(f.peer->VideoSSRC, 1111u);
    EXPECT_EQ(f.peer->AudioSSRC, 2222u);
    auto disconnected = logOf([&] { onConnectionStateChange("p1", weak, S::kDisconnected); });
    EXPECT_EQ(disconnected[0], "[Peer p1] ICE: disconnected");
    EXPECT_FALSE(f.peer->Active);
  }
  for (S s : {S::kFailed, S::kClosed}) {
    f.peer->Active = true;
    onConnectionStateChange("p1", weak, s);
    EXPECT_FALSE(f.peer->Active);
  }
}

TEST(ConnectionState, SendersOfOtherTracksAreSkippedAndAGoneRecordOnlyLogs) {
  PeerFixture f;
  auto stranger = *rtc::media::LocalRtpTrack::Create(kVp8, "other", "x");
  f.pc->senders = {std::make_shared<rtc::media::RtpSender>(stranger, 7)};
  auto lines = logOf([&] { onConnectionStateChange("p1", f.peer, rtc::pc::IceConnectionState::kConnected); });
  EXPECT_EQ(f.peer->VideoSSRC, 0u);
  EXPECT_EQ(lines.size(), 1u);

  std::weak_ptr<Peer> gone;
  {
    PeerFixture other;
    gone = other.peer;
  }
  auto closed = logOf([&] { onConnectionStateChange("old", gone, rtc::pc::IceConnectionState::kClosed); });
  EXPECT_EQ(closed[0], "[Peer old] ICE: closed");
}

class ReportTick : public ::testing::Test {
 protected:
  std::vector<std::string> Tick() {
    return logOf([&] { senderReportTick(sidecar, *f.peer, counter, {1, 2}); });
  }
  Sidecar sidecar;
  PeerFixture f;
  std::int64_t counter = 0;
};

TEST_F(ReportTick, SkipsInactivePeersAndStreamsWithoutMedia) {
  sidecar.lastVideoRTPTs = 1000;
  Tick();
  EXPECT_EQ(counter, 0);  // inactive: nothing sent, the counter stays
  EXPECT_TRUE(f.pc->Rtcp().empty());

  f.peer->Active = true;
  sidecar.lastVideoRTPTs = 0;
  EXPECT_EQ(Tick().size(), 0u);  // nothing ingested yet
  EXPECT_EQ(counter, 0);

  sidecar.lastVideoRTPTs = 1000;
  auto lines = Tick();
  EXPECT_EQ(counter, 1);
  EXPECT_TRUE(f.pc->Rtcp().empty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[SR] Peer p1 video SSRC still 0 \u2014 skipping SR");
  EXPECT_EQ(lines[1], "[SR] Peer p1 audio SSRC still 0 \u2014 skipping SR");
}

TEST_F(ReportTick, SendsServiceWideCountsModulo32BitsAndLogsWithTheCadence) {
  f.peer->Active = true;
  f.peer->VideoSSRC = 0xaaaa0001;
  f.peer->AudioSSRC = 0xbbbb0002;
  sidecar.lastVideoRTPTs = 0x1'0000'0007;  // only the low 32 bits travel
  sidecar.videoPktCount = 0x1'0000'0003;
  sidecar.videOctetCount = 4000;
  f.pc->rtcpError = "the DTLS transport has not started yet";

  auto first = Tick();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0],
            "[SR] Peer p1 video SR #1 ssrc=2863267841 rtpTs=7 err=the DTLS transport has not started yet");
  EXPECT_EQ(first[1],
            "[SR] Peer p1 audio SR #1 ssrc=3149594626 rtpTs=0 err=the DTLS transport has not started yet");
  auto sent = f.pc->Rtcp();
  ASSERT_EQ(sent.size(), 2u);
  std::array<std::uint8_t, 128> expected{};
  std::size_t n = buildSenderReportCompound(0xaaaa0001, {1, 2}, 7, 3, 4000, expected);
  EXPECT_EQ(sent[0], Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n)));
  n = buildSenderReportCompound(0xbbbb0002, {1, 2}, 0, 0, 0, expected);
  EXPECT_EQ(sent[1], Bytes(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(n)));

  f.pc->rtcpError.reset();
  std::vector<std::int64_t> logged;
  for (int i = 2; i <= 61; ++i) {
    auto lines = Tick();
    if (!lines.empty()) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find(" err=<nil>"), std::string::npos);
      logged.push_back(counter);
    }
  }
  EXPECT_EQ(logged, (std::vector<std::int64_t>{2, 3, 4, 5, 30, 60}));
  EXPECT_EQ(f.pc->Rtcp().size(), 2u * 61);

  // A disconnect does not reset the numbering, and the verbose phase does not come back.
  f.peer->Active = false;
  Tick();
  f.peer->Active = true;
  EXPECT_TRUE(Tick().empty());
  EXPECT_EQ(counter, 62);
}

TEST(ReportTask, StopSignalEndsTheTaskAndReleasesThePeer) {
  Sidecar sidecar;
  sidecar.serviceLoop = std::make_shared<rtc::pc::EventLoop>(1);
  std::weak_ptr<Peer> weak;
  {
    PeerFixture f;
    weak = f.peer;
    sidecar.sendSenderReports(f.peer);
    f.peer->stopSR.Raise();
  }
  for (int i = 0; i < 100 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());  // well before the first 1 s tick
}

// Only a report that arrived since the last tick counts: two ticks over the same heavy report are
// not two reports of heavy loss. Loss is judged between reports, from their counts, not from a
// report's own fraction. A viewer that is not active is left alone.
TEST(VideoModeTick, AsksForKeyFramesAfterTwoNewReportsOfHeavyLoss) {
  PeerFixture f;
  Sidecar sidecar;
  VideoModeWatch watch;
  const common::TimePoint start = common::Clock::now();
  const auto switchesToKeyFrames = [&] {
    return sidecar.metrics.videoModeSwitches[static_cast<std::size_t>(rtc::media::VideoMode::kKeyFrames)]
        .load();
  };
  rtc::media::RemoteReceptionStats video;
  video.kind = rtc::media::MediaKind::kVideo;
  video.reported = true;
  video.fractionLost = 0.0;  // a report's own fraction is not what is judged
  struct Tick {
    std::uint64_t reports;  // the tracker's count so far
    std::uint32_t highest;  // the last report's extended highest sequence number
    std::int64_t lost;      // its cumulative lost
    bool active;
    std::uint64_t switches;
  };
  const Tick ticks[] = {
      {1, 1100, 0, true, 0},     // opens the window
      {2, 1200, 50, true, 0},    // first heavy window: half of 100
      {2, 1200, 50, true, 0},    // the same report again
      {3, 1300, 100, false, 0},  // a new one, but the viewer is not active
      {3, 1300, 100, true, 1},   // seen now: the second
  };
  int second = 0;
  for (const Tick& tick : ticks) {
    video.reports = tick.reports;
    video.extendedHighestSequence = tick.highest;
    video.cumulativeLost = tick.lost;
    f.pc->stats.streams = {video};
    f.peer->Active = tick.active;
    (void)logOf([&] { videoModeTick(sidecar, *f.peer, watch, start + std::chrono::seconds(++second)); });
    EXPECT_EQ(switchesToKeyFrames(), tick.switches) << "tick " << second;
  }
  EXPECT_EQ(watch.controller.Mode(), rtc::media::VideoMode::kKeyFrames);
}

// The connection's count of refused resends is read against the last judged window's: only
// refusals since then make it count as heavy.
TEST(VideoModeTick, AsksForKeyFramesWhenResendsWereRefusedBeforeTwoReportsInARow) {
  PeerFixture f;
  Sidecar sidecar;
  VideoModeWatch watch;
  const common::TimePoint start = common::Clock::now();
  rtc::media::RemoteReceptionStats video;
  video.kind = rtc::media::MediaKind::kVideo;
  video.reported = true;
  video.fractionLost = 0.0;
  f.peer->Active = true;
  struct Tick {
    std::uint64_t reports;
    std::uint64_t refused;  // the connection's count so far
    rtc::media::VideoMode mode;
  };
  const Tick ticks[] = {
      {1, 3, rtc::media::VideoMode::kFull},       // opens the window
      {2, 3, rtc::media::VideoMode::kFull},       // refusals within it: heavy
      {3, 3, rtc::media::VideoMode::kFull},       // none since: counting starts again
      {4, 5, rtc::media::VideoMode::kFull},       // some since
      {5, 9, rtc::media::VideoMode::kKeyFrames},  // and again
  };
  int second = 0;
  for (const Tick& tick : ticks) {
    video.reports = tick.reports;
    video.extendedHighestSequence = static_cast<std::uint32_t>(1000 + 100 * tick.reports);
    f.pc->stats.streams = {video};
    f.pc->stats.resendsRefused = tick.refused;
    (void)logOf([&] { videoModeTick(sidecar, *f.peer, watch, start + std::chrono::seconds(++second)); });
    EXPECT_EQ(watch.controller.Mode(), tick.mode) << "tick " << second;
  }
}

}  // namespace
}  // namespace sidecar
