#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>

#include "peer_connection_fixture.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/media/header_extension_uris.hpp"

namespace rtc::pc {
namespace {

using namespace testing;

std::uint64_t UnixNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class OfferTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>(2);
  Stack stack_ = MakeStack(loop_);
};

// The whole gathered offer, line by line: session part, the video section with the candidates as
// components 1 and 2 and end-of-candidates, the audio section without them.
TEST_F(OfferTest, GatheredOfferHasEveryLineInOrder) {
  Connection c = MakeConnection(stack_);
  const std::uint64_t before = UnixNow();
  const std::vector<std::string> lines = Lines(OfferAndGather(*c.pc));
  const std::uint64_t after = UnixNow();
  ASSERT_GT(lines.size(), 8u);

  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(o=- (\d+) (\d+) IN IP4 0\.0\.0\.0)"))) << lines[1];
  EXPECT_LT(std::stoull(m[1]), 1ull << 63);
  EXPECT_GE(std::stoull(m[2]), before);
  EXPECT_LE(std::stoull(m[2]), after);
  EXPECT_TRUE(
      std::regex_match(lines[5], std::regex(R"(a=fingerprint:sha-256 [0-9A-F]{2}(:[0-9A-F]{2}){31})")))
      << lines[5];

  auto ufragLine =
      std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("a=ice-ufrag:"); });
  auto pwdLine =
      std::ranges::find_if(lines, [](const std::string& l) { return l.starts_with("a=ice-pwd:"); });
  ASSERT_NE(ufragLine, lines.end());
  ASSERT_NE(pwdLine, lines.end());
  const std::string ufrag = ufragLine->substr(12);
  const std::string pwd = pwdLine->substr(10);
  EXPECT_TRUE(std::regex_match(ufrag, std::regex("[A-Za-z0-9+/]{16}"))) << ufrag;
  EXPECT_TRUE(std::regex_match(pwd, std::regex("[A-Za-z0-9+/]{32}"))) << pwd;

  const auto senders = c.pc->GetSenders();
  ASSERT_EQ(senders.size(), 2u);
  const std::string vs = std::to_string(senders[0]->Ssrc());
  const std::string as = std::to_string(senders[1]->Ssrc());

  std::vector<std::string> expected = {
      "v=0", lines[1], "s=-", "t=0 0", "a=msid-semantic:WMS*", lines[5], "a=extmap-allow-mixed",
      "a=group:BUNDLE 0 1",
      // video
      "m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=setup:actpass", "a=mid:0",
      "a=ice-ufrag:" + ufrag, "a=ice-pwd:" + pwd, "a=rtcp-mux", "a=rtcp-rsize", "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 transport-cc",
      "a=extmap:1 " + std::string(media::kSdesMidUri),
      "a=extmap:2 " + std::string(media::kSdesRtpStreamIdUri),
      "a=extmap:3 " + std::string(media::kSdesRepairedRtpStreamIdUri),
      "a=extmap:4 " + std::string(media::kTransportWideCcUri),
      "a=extmap:5 " + std::string(media::kPlayoutDelayUri), "a=ssrc:" + vs + " cname:vexlo-stream",
      "a=ssrc:" + vs + " msid:vexlo-stream video", "a=ssrc:" + vs + " mslabel:vexlo-stream",
      "a=ssrc:" + vs + " label:video", "a=msid:vexlo-stream video", "a=sendrecv"};
  // Every gathered candidate (host candidates on 127.0.0.1 here), as component 1 then 2.
  std::size_t at = expected.size();
  std::vector<ice::Candidate> gathered;
  while (at < lines.size() && lines[at].starts_with("a=candidate:")) {
    auto rtp = ice::ParseCandidate(lines[at].substr(2));
    ASSERT_TRUE(rtp) << lines[at];
    ASSERT_LT(at + 1, lines.size());
    auto rtcp = ice::ParseCandidate(lines[at + 1].substr(2));
    ASSERT_TRUE(rtcp) << lines[at + 1];
    EXPECT_EQ(rtp->component, 1);
    EXPECT_EQ(rtcp->component, 2);
    EXPECT_EQ(rtcp->priority, ice::CandidatePriority(rtcp->type, (rtp->priority >> 8) & 0xFFFF, 2));
    EXPECT_EQ(rtp->address, "127.0.0.1");
    EXPECT_EQ(std::tie(rtcp->foundation, rtcp->address, rtcp->port, rtcp->type),
              std::tie(rtp->foundation, rtp->address, rtp->port, rtp->type));
    expected.push_back(lines[at]);
    expected.push_back(lines[at + 1]);
    gathered.push_back(*rtp);
    at += 2;
  }
  EXPECT_EQ(gathered.size(), 1u);
  expected.insert(
      expected.end(),
      {"a=end-of-candidates", "m=audio 9 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=setup:actpass",
       "a=mid:1", "a=ice-ufrag:" + ufrag, "a=ice-pwd:" + pwd, "a=rtcp-mux", "a=rtcp-rsize",
       "a=rtpmap:111 opus/48000/2", "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtcp-fb:111 transport-cc",
       "a=extmap:4 " + std::string(media::kTransportWideCcUri), "a=ssrc:" + as + " cname:vexlo-stream",
       "a=ssrc:" + as + " msid:vexlo-stream audio", "a=ssrc:" + as + " mslabel:vexlo-stream",
       "a=ssrc:" + as + " label:audio", "a=msid:vexlo-stream audio", "a=sendrecv"});
  EXPECT_EQ(lines, expected);
}

TEST_F(OfferTest, OfferBeforeGatheringHasNoCandidatesAndSendersAreInAddOrderWithDistinctSsrcs) {
  Connection c = MakeConnection(stack_);
  auto offer = c.pc->CreateOffer();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->sdp.find("a=candidate:"), std::string::npos);
  EXPECT_EQ(offer->sdp.find("a=end-of-candidates"), std::string::npos);
  EXPECT_FALSE(c.pc->LocalDescription());
  EXPECT_EQ(c.pc->GetSignalingState(), SignalingState::kStable);
  EXPECT_EQ(c.pc->GetIceConnectionState(), IceConnectionState::kNew);

  const auto senders = c.pc->GetSenders();
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0]->Track(), c.video);
  EXPECT_EQ(senders[1]->Track(), c.audio);
  ASSERT_EQ(senders[0]->GetParameters().encodings.size(), 1u);
  EXPECT_EQ(senders[0]->GetParameters().encodings[0].ssrc, senders[0]->Ssrc());
  EXPECT_NE(senders[0]->Ssrc(), senders[1]->Ssrc());

  ASSERT_TRUE(c.pc->SetLocalDescription(*offer));
  EXPECT_EQ(c.pc->GetSignalingState(), SignalingState::kHaveLocalOffer);
  c.pc->GatheringComplete()->Wait();
  EXPECT_TRUE(c.pc->GatheringComplete()->Done());
}

// Each connection gets its own certificate and ICE credentials.
TEST_F(OfferTest, ConnectionsShareNoIdentity) {
  Connection a = MakeConnection(stack_);
  Connection b = MakeConnection(stack_);
  const auto la = Lines(a.pc->CreateOffer()->sdp);
  const auto lb = Lines(b.pc->CreateOffer()->sdp);
  for (std::string_view prefix : {"o=", "a=fingerprint:", "a=ice-ufrag:", "a=ice-pwd:"}) {
    auto fa = std::ranges::find_if(la, [&](const std::string& l) { return l.starts_with(prefix); });
    auto fb = std::ranges::find_if(lb, [&](const std::string& l) { return l.starts_with(prefix); });
    ASSERT_NE(fa, la.end());
    ASSERT_NE(fb, lb.end());
    EXPECT_NE(*fa, *fb) << prefix;
  }
}

TEST(StackTest, RefusesUnusableIceServersWithTheirReason) {
  auto loop = std::make_shared<EventLoop>(1);
  Stack stack = MakeStack(loop);
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {"", "InvalidAccessError: unknown scheme type"},
      {"http://127.0.0.1", "InvalidAccessError: unknown scheme type"},
      {"stun:", "InvalidAccessError: invalid hostname"},
      {"stun:127.0.0.1:x", "InvalidAccessError: invalid port"},
      {"turn:127.0.0.1", "InvalidAccessError: turn server credentials required"},
  };
  for (const auto& c : cases) {
    auto pc = stack.NewPeerConnection({{{{c.url}, "", ""}}, {}, {}});
    ASSERT_FALSE(pc) << c.url;
    EXPECT_EQ(pc.error().Text(), c.text) << c.url;
  }
  auto good = stack.NewPeerConnection({{{{"stun:127.0.0.1:3478"}, "", ""}}, {}, {}});
  EXPECT_TRUE(good);
}

}  // namespace
}  // namespace rtc::pc
