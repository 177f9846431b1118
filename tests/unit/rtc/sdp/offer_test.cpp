#include "rtc/sdp/offer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::sdp {
namespace {

constexpr std::string_view kTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// The service's offer: VP8 and Opus with the feedback and extension ids the default registry gives.
OfferParams ServiceOffer() {
  OfferParams p;
  p.session_id = 7592839402117234567ull;
  p.session_version = 1700000000;
  p.fingerprint_algorithm = "sha-256";
  p.fingerprint =
      "3E:9A:51:0C:D7:44:B2:18:6F:E0:95:2D:7B:C3:81:0A:5F:66:E4:19:A8:3D:C2:70:1B:9E:45:D6:F3:28:8C:B7";
  p.ice_ufrag = "qWhTkFzLpRsNvXyB";
  p.ice_pwd = "mJdKeUcHbGaFzYxWvTsRqPoNmLkJiHgF";

  OfferMediaSection video;
  video.kind = "video";
  video.mid = "0";
  video.payload_type = 96;
  video.rtpmap = "VP8/90000";
  video.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  video.header_extensions = {{1, "urn:ietf:params:rtp-hdrext:sdes:mid"},
                             {2, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
                             {3, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
                             {4, std::string(kTwcc)},
                             {5, "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"}};
  video.ssrc = 2914581737u;
  video.cname = "vexlo-stream";
  video.stream_id = "vexlo-stream";
  video.track_id = "video";

  OfferMediaSection audio;
  audio.kind = "audio";
  audio.mid = "1";
  audio.payload_type = 111;
  audio.rtpmap = "opus/48000/2";
  audio.fmtp = "minptime=10;useinbandfec=1";
  audio.feedback = {{"transport-cc", ""}};
  audio.header_extensions = {{4, std::string(kTwcc)}};
  audio.ssrc = 1350098126u;
  audio.cname = "vexlo-stream";
  audio.stream_id = "vexlo-stream";
  audio.track_id = "audio";

  p.media = {video, audio};
  p.candidates = {"candidate:1861045190 1 udp 2130706431 127.0.0.1 50000 typ host",
                  "candidate:1861045190 2 udp 2130706431 127.0.0.1 50000 typ host"};
  p.gathering_complete = true;
  return p;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CRLF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(WriteOffer, WritesEveryLineInOrderWithCrlfEnds) {
  const std::vector<std::string> expected = {
      "v=0",
      "o=- 7592839402117234567 1700000000 IN IP4 0.0.0.0",
      "s=-",
      "t=0 0",
      "a=msid-semantic:WMS*",
      "a=fingerprint:sha-256 "
      "3E:9A:51:0C:D7:44:B2:18:6F:E0:95:2D:7B:C3:81:0A:5F:66:E4:19:A8:3D:C2:70:1B:9E:45:D6:F3:28:8C:B7",
      "a=extmap-allow-mixed",
      "a=group:BUNDLE 0 1",
      "m=video 9 UDP/TLS/RTP/SAVPF 96",
      "c=IN IP4 0.0.0.0",
      "a=setup:actpass",
      "a=mid:0",
      "a=ice-ufrag:qWhTkFzLpRsNvXyB",
      "a=ice-pwd:mJdKeUcHbGaFzYxWvTsRqPoNmLkJiHgF",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:96 VP8/90000",
      "a=rtcp-fb:96 nack",
      "a=rtcp-fb:96 nack pli",
      "a=rtcp-fb:96 transport-cc",
      "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
      "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
      "a=extmap:3 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id",
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay",
      "a=ssrc:2914581737 cname:vexlo-stream",
      "a=ssrc:2914581737 msid:vexlo-stream video",
      "a=ssrc:2914581737 mslabel:vexlo-stream",
      "a=ssrc:2914581737 label:video",
      "a=msid:vexlo-stream video",
      "a=sendrecv",
      "a=candidate:1861045190 1 udp 2130706431 127.0.0.1 50000 typ host",
      "a=candidate:1861045190 2 udp 2130706431 127.0.0.1 50000 typ host",
      "a=end-of-candidates",
      "m=audio 9 UDP/TLS/RTP/SAVPF 111",
      "c=IN IP4 0.0.0.0",
      "a=setup:actpass",
      "a=mid:1",
      "a=ice-ufrag:qWhTkFzLpRsNvXyB",
      "a=ice-pwd:mJdKeUcHbGaFzYxWvTsRqPoNmLkJiHgF",
      "a=rtcp-mux",
      "a=rtcp-rsize",
      "a=rtpmap:111 opus/48000/2",
      "a=fmtp:111 minptime=10;useinbandfec=1",
      "a=rtcp-fb:111 transport-cc",
      "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01",
      "a=ssrc:1350098126 cname:vexlo-stream",
      "a=ssrc:1350098126 msid:vexlo-stream audio",
      "a=ssrc:1350098126 mslabel:vexlo-stream",
      "a=ssrc:1350098126 label:audio",
      "a=msid:vexlo-stream audio",
      "a=sendrecv",
  };
  EXPECT_THAT(Lines(WriteOffer(ServiceOffer())), ::testing::ElementsAreArray(expected));
}

// The offer fixture is what Chromium and aiortc answered; it must stay the writer's output.
TEST(WriteOffer, MatchesTheOfferTheFixtureAnswersReplyTo) {
  EXPECT_EQ(WriteOffer(ServiceOffer()), testing::ReadFixture("offer.sdp"));
}

TEST(WriteOffer, BeforeGatheringEndsTheFirstSectionHasNoEndOfCandidates) {
  OfferParams params = ServiceOffer();
  params.candidates.clear();
  params.gathering_complete = false;
  std::string offer = WriteOffer(params);
  EXPECT_EQ(offer.find("a=candidate"), std::string::npos);
  EXPECT_EQ(offer.find("a=end-of-candidates"), std::string::npos);
  EXPECT_NE(offer.find("a=sendrecv\r\nm=audio"), std::string::npos);
}

TEST(WriteOffer, IsReadBackByTheParserWithCandidatesInTheVideoSectionOnly) {
  auto parsed = Parse(WriteOffer(ServiceOffer()));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->origin.session_id, 7592839402117234567ull);
  EXPECT_EQ(parsed->origin.session_version, 1700000000u);
  EXPECT_EQ(parsed->origin.address, "0.0.0.0");
  ASSERT_EQ(parsed->media.size(), 2u);
  EXPECT_EQ(parsed->media[0].Values("candidate").size(), 2u);
  EXPECT_NE(parsed->media[0].Find("end-of-candidates"), nullptr);
  EXPECT_TRUE(parsed->media[1].Values("candidate").empty());
  EXPECT_EQ(parsed->media[1].Find("end-of-candidates"), nullptr);
  EXPECT_EQ(Write(*parsed), WriteOffer(ServiceOffer()));
}

}  // namespace
}  // namespace rtc::sdp
