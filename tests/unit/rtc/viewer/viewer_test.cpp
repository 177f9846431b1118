// The viewer answering the stack's own offer over loopback: the answer it writes, the transports
// it brings up, what it counts, and the RTCP it sends back.
#include "rtc/viewer/viewer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtc/media/default_interceptors.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtcp/receiver_report.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::viewer {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Only guards against a hang; no test depends on how long anything takes.
constexpr auto kHangGuard = 20s;

const media::RtpCodecCapability kVp8{"video/VP8", 90000, 0, "", {}};
const media::RtpCodecCapability kOpus{"audio/opus", 48000, 2, "", {}};

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

bool HasLine(const std::string& text, const std::string& line) {
  const auto lines = Lines(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The offering side: the stack's peer connection with a VP8 and an Opus track, on loopback.
class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    media::CodecRegistry codecs;
    ASSERT_TRUE(codecs.RegisterCodec(media::MediaKind::kVideo, kVp8, 96));
    ASSERT_TRUE(codecs.RegisterCodec(media::MediaKind::kAudio, kOpus, 111));
    media::InterceptorRegistry interceptors;
    ASSERT_TRUE(media::RegisterDefaultInterceptors(codecs, interceptors));
    stack_ = std::make_unique<pc::Stack>(loop_, codecs, interceptors, pc::StackOptions{{"127.0.0.1"}});
    auto pc = stack_->NewPeerConnection({});
    ASSERT_TRUE(pc) << pc.error().Text();
    pc_ = std::move(*pc);
    video_ = *media::LocalRtpTrack::Create(kVp8, "video", "viewer-test", sentVideo_);
    audio_ = *media::LocalRtpTrack::Create(kOpus, "audio", "viewer-test");
    ASSERT_TRUE(pc_->AddTrack(video_));
    ASSERT_TRUE(pc_->AddTrack(audio_));
    auto offer = pc_->CreateOffer();
    ASSERT_TRUE(offer) << offer.error().Text();
    ASSERT_TRUE(pc_->SetLocalDescription(*offer));
    pc_->GatheringComplete()->Wait();
    offer_ = pc_->LocalDescription()->sdp;
  }

  void TearDown() override {
    if (pc_) (void)pc_->Close();
  }

  std::shared_ptr<Viewer> MakeViewer() {
    auto viewer = Viewer::Create(viewerLoop_.Context(), make_address("127.0.0.1"));
    EXPECT_TRUE(viewer) << viewer.error().Text();
    return viewer ? *viewer : nullptr;
  }

  // Answers, applies the answer and waits until both sides hold SRTP keys. The DTLS server (the
  // stack) finishes its handshake first but installs its keys on its own strand, which a loaded
  // machine may run after the viewer is done: media written before then is dropped unsent.
  std::shared_ptr<Viewer> Connect() {
    auto viewer = MakeViewer();
    auto answer = viewer->AnswerOffer(offer_);
    EXPECT_TRUE(answer) << answer.error().Text();
    auto applied = pc_->SetRemoteDescription({pc::SdpType::kAnswer, *answer});
    EXPECT_TRUE(applied) << applied.error().Text();
    EXPECT_TRUE(WaitFor([&] { return viewer->Stats().dtlsConnectedAt.has_value(); }))
        << viewer->Stats().failure;
    EXPECT_TRUE(WaitFor([&] { return !pc_->GetStats().srtpProfile.empty(); }));
    return viewer;
  }

  // Writes `count` packets to the track with consecutive sequence numbers from `first`, keeping
  // each in `kept` first when given, as a source does.
  static void Send(media::LocalRtpTrack& track, media::RetransmissionBuffer* kept, std::uint8_t payloadType,
                   std::uint16_t first, int count) {
    std::array<std::uint8_t, 1200> payload{};
    std::array<std::uint8_t, 1300> wire{};
    for (int i = 0; i < count; ++i) {
      rtp::RtpPacket packet;
      packet.version = 2;
      packet.payloadType = payloadType;
      packet.sequenceNumber = static_cast<std::uint16_t>(first + i);
      packet.timestamp = 1000u * static_cast<std::uint32_t>(i);
      packet.ssrc = 0xabcdef;
      packet.payload = payload;
      const std::size_t size = rtp::SerializeRtp(packet, wire);
      ASSERT_GT(size, 0u);
      rtp::RtpPacket parsed;
      ASSERT_TRUE(rtp::ParseRtp(std::span(wire.data(), size), parsed));
      if (kept) {
        ASSERT_TRUE(kept->Store(parsed));
      }
      ASSERT_TRUE(track.WriteRtp(parsed));
    }
  }

  std::shared_ptr<pc::EventLoop> loop_ = std::make_shared<pc::EventLoop>(2);
  pc::EventLoop viewerLoop_{2};
  std::unique_ptr<pc::Stack> stack_;
  pc::PeerConnectionHandle pc_;
  std::shared_ptr<media::RetransmissionBuffer> sentVideo_ = std::make_shared<media::RetransmissionBuffer>();
  std::shared_ptr<media::LocalRtpTrack> video_;
  std::shared_ptr<media::LocalRtpTrack> audio_;
  std::string offer_;
};

TEST_F(ViewerTest, AnswerIsReceiveOnlyActiveWithItsOwnHostCandidate) {
  auto viewer = MakeViewer();
  auto answer = viewer->AnswerOffer(offer_);
  ASSERT_TRUE(answer) << answer.error().Text();
  const std::string port = std::to_string(viewer->LocalEndpoint().port());
  EXPECT_TRUE(HasLine(*answer, "a=setup:active"));
  EXPECT_TRUE(HasLine(*answer, "a=recvonly"));
  EXPECT_TRUE(HasLine(*answer, "a=end-of-candidates"));
  bool candidateSeen = false;
  for (const auto& line : Lines(*answer)) {
    if (line.starts_with("a=candidate:")) {
      candidateSeen = true;
      EXPECT_NE(line.find(" udp "), std::string::npos) << line;
      EXPECT_NE(line.find(" 127.0.0.1 " + port + " typ host"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(candidateSeen);
  // A second offer cannot be answered by the same viewer.
  auto again = viewer->AnswerOffer(offer_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "the viewer has already answered an offer");
  viewer->Close();
}

TEST_F(ViewerTest, AnOfferThatIsActiveMakesThePassiveDtlsServer) {
  auto viewer = MakeViewer();
  auto answer = viewer->AnswerOffer(Replace(offer_, "a=setup:actpass", "a=setup:active"));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(HasLine(*answer, "a=setup:passive"));
  EXPECT_FALSE(HasLine(*answer, "a=setup:active"));
  viewer->Close();
}

TEST_F(ViewerTest, RefusesOffersItCannotUse) {
  std::string noFingerprint;
  std::string sha1Only;
  for (const auto& line : Lines(offer_)) {
    if (line.empty()) continue;
    noFingerprint += line.starts_with("a=fingerprint:") ? "" : line + "\r\n";
    sha1Only += line.starts_with("a=fingerprint:")
                    ? "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
                    : line + "\r\n";
  }
  const std::vector<std::pair<std::string, std::string>> cases{
      {"garbage", "parse offer: "},
      {noFingerprint, "read offer: "},
      {sha1Only, "dtls: the offer has no sha-256, sha-384 or sha-512 fingerprint"},
  };
  for (const auto& [offer, prefix] : cases) {
    auto viewer = MakeViewer();
    auto answer = viewer->AnswerOffer(offer);
    ASSERT_FALSE(answer) << prefix;
    EXPECT_TRUE(answer.error().Text().starts_with(prefix)) << answer.error().Text();
    // A refused offer leaves the viewer free to answer a good one.
    EXPECT_TRUE(viewer->AnswerOffer(offer_));
    viewer->Close();
  }
}

TEST_F(ViewerTest, DecryptsEveryPacketOfBothTracksInOrder) {
  auto viewer = Connect();
  ASSERT_EQ(viewer->Stats().iceState, ice::IceConnectionState::kConnected);
  constexpr int kVideo = 300;
  constexpr int kAudio = 100;
  Send(*video_, sentVideo_.get(), 96, 65500, kVideo);  // crosses the sequence number wrap
  Send(*audio_, nullptr, 111, 7, kAudio);
  ASSERT_TRUE(WaitFor([&] {
    std::uint64_t total = 0;
    for (const auto& s : viewer->Stats().streams) total += s.packets;
    return total == kVideo + kAudio;
  }));
  const auto stats = viewer->Stats();
  EXPECT_EQ(stats.decryptFailures, 0u);
  EXPECT_EQ(stats.unknownDatagrams, 0u);
  ASSERT_TRUE(stats.firstPacketAt && stats.dtlsConnectedAt && stats.connectedAt && stats.answeredAt);
  EXPECT_LE(*stats.answeredAt, *stats.connectedAt);
  EXPECT_LE(*stats.dtlsConnectedAt, *stats.firstPacketAt);
  ASSERT_EQ(stats.streams.size(), 2u);
  const auto senders = pc_->GetSenders();
  for (const auto& stream : stats.streams) {
    const bool video = stream.payloadType == 96;
    EXPECT_EQ(stream.ssrc, (video ? senders[0] : senders[1])->Ssrc());
    EXPECT_EQ(stream.packets, static_cast<std::uint64_t>(video ? kVideo : kAudio));
    EXPECT_EQ(stream.Missing(), 0u);
    EXPECT_EQ(stream.lastSequence, video ? static_cast<std::uint16_t>(65500 + kVideo - 1) : 7 + kAudio - 1);
  }
  viewer->Close();
  ASSERT_TRUE(WaitFor([&] { return viewer->Stats().iceState == ice::IceConnectionState::kClosed; }));
  EXPECT_EQ(viewer->Stats().dtlsState, dtls::State::kClosed);
}

// The NACK goes out as SRTCP and the sender's retransmission of a packet that did arrive comes
// back as a replay, which the receive context must refuse and count.
TEST_F(ViewerTest, SendsRtcpThatTheSenderActsOnAndRefusesTheReplayedPacket) {
  auto viewer = MakeViewer();
  const std::array<std::uint8_t, 8> rr{0x80, 201, 0, 1, 0, 0, 0, 1};
  auto early = viewer->SendRtcp(rr);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "the DTLS transport has not started yet");
  viewer->Close();

  viewer = Connect();
  Send(*video_, sentVideo_.get(), 96, 100, 10);
  ASSERT_TRUE(WaitFor([&] {
    const auto streams = viewer->Stats().streams;
    return !streams.empty() && streams[0].packets == 10;
  }));
  rtcp::ReceiverReport report;
  report.ssrc = 0x5eed;
  rtcp::GenericNack nack;
  nack.senderSsrc = 0x5eed;
  nack.mediaSsrc = pc_->GetSenders()[0]->Ssrc();
  const std::array<std::uint16_t, 2> lost{103, 105};
  ASSERT_EQ(nack.AddLost(lost), 2u);
  std::array<std::uint8_t, 256> compound{};
  const std::size_t rrSize = report.Write(compound);
  const std::size_t nackSize = nack.Write(std::span(compound).subspan(rrSize));
  ASSERT_GT(rrSize, 0u);
  ASSERT_GT(nackSize, 0u);
  ASSERT_TRUE(viewer->SendRtcp(std::span(compound.data(), rrSize + nackSize)));
  ASSERT_TRUE(WaitFor([&] { return viewer->Stats().decryptFailures == 2; }));
  EXPECT_EQ(viewer->Stats().streams[0].packets, 10u);
  viewer->Close();
}

}  // namespace
}  // namespace rtc::viewer
