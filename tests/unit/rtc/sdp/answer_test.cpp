#include "rtc/sdp/answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "rtc/sdp/remote_description.hpp"

namespace rtc::sdp {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";

AnswerParams ViewerAnswer() {
  AnswerParams p;
  p.session_id = 5129376402918273645ull;
  p.session_version = 1700000001;
  p.fingerprint_algorithm = "sha-256";
  p.fingerprint =
      "7C:21:9E:04:B3:5A:D8:61:F2:3B:9C:07:E4:56:A1:8D:2F:C0:93:6E:15:B8:4A:D7:0C:E9:32:5F:A6:81:DB:44";
  p.ice_ufrag = "vWxYz012";
  p.ice_pwd = "aBcDeFgHiJkLmNoPqRsTuVwX";
  p.codecs = {
      {"video",
       "VP8",
       90000,
       0,
       {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}},
       {std::string(kMid), std::string(kTwcc)},
       {}},
      {"audio", "opus", 48000, 2, {{"transport-cc", ""}}, {std::string(kMid), std::string(kTwcc)}, {}},
  };
  p.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"};
  p.gathering_complete = true;
  return p;
}

common::Result<std::string> AnswerTo(const std::string& fixture, const AnswerParams& params) {
  auto offer = Parse(testing::ReadFixture(fixture));
  if (!offer) return std::unexpected(offer.error());
  return WriteAnswer(*offer, params);
}

common::Result<RemoteDescription> ReadBack(const common::Result<std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  auto parsed = Parse(*answer);
  if (!parsed) return std::unexpected(parsed.error());
  return ReadAnswer(*parsed);
}

// The fixture answer is the one tools/capture_answers/chromium_sendonly.js showed Chromium accepts.
TEST(WriteAnswer, AnswersChromiumsSendingOfferAsTheAcceptedFixture) {
  auto answer = AnswerTo("chromium_sendonly_offer.sdp", ViewerAnswer());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, testing::ReadFixture("answer_to_chromium_sendonly_offer.sdp"));
}

TEST(WriteAnswer, AcceptsOneCodecPerSectionWithTheOfferedNumbersAndOurFeedbackOnly) {
  auto read = ReadBack(AnswerTo("chromium_sendonly_offer.sdp", ViewerAnswer()));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->ice_ufrag, "vWxYz012");
  EXPECT_EQ(read->ice_pwd, "aBcDeFgHiJkLmNoPqRsTuVwX");
  EXPECT_EQ(read->setup, SetupRole::kActive);
  EXPECT_THAT(read->bundle_mids, ElementsAre("0", "1"));
  EXPECT_THAT(read->candidates, ElementsAre("candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host"));
  EXPECT_TRUE(read->end_of_candidates);
  ASSERT_EQ(read->media.size(), 2u);
  const RemoteMedia& video = read->media[0];
  EXPECT_EQ(video.direction, Direction::kRecvOnly);
  ASSERT_EQ(video.codecs.size(), 1u);
  EXPECT_EQ(video.codecs[0].payload_type, 96);
  // Chromium also offers goog-remb and ccm fir, which this answerer does not take.
  EXPECT_THAT(video.codecs[0].feedback, ElementsAre(RtcpFeedback{"transport-cc", ""},
                                                    RtcpFeedback{"nack", ""}, RtcpFeedback{"nack", "pli"}));
  std::vector<std::string> uris;
  for (const HeaderExtension& ext : video.header_extensions) uris.push_back(ext.uri);
  EXPECT_THAT(uris, ::testing::UnorderedElementsAre(std::string(kMid), std::string(kTwcc)));
  const RemoteMedia& audio = read->media[1];
  ASSERT_EQ(audio.codecs.size(), 1u);
  EXPECT_EQ(audio.codecs[0].encoding_name, "opus");
  EXPECT_EQ(audio.codecs[0].channels, 2);
  EXPECT_EQ(audio.codecs[0].fmtp, "minptime=10;useinbandfec=1");
}

TEST(WriteAnswer, RejectsASectionWithoutAnAcceptedCodecAndLeavesItOutOfTheBundle) {
  AnswerParams params = ViewerAnswer();
  params.codecs.pop_back();
  auto read = ReadBack(AnswerTo("offer.sdp", params));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_THAT(read->bundle_mids, ElementsAre("0"));
  ASSERT_EQ(read->media.size(), 2u);
  EXPECT_FALSE(read->media[0].Rejected());
  EXPECT_EQ(read->media[0].direction, Direction::kRecvOnly);
  EXPECT_TRUE(read->media[1].Rejected());
  EXPECT_EQ(read->media[1].mid, "1");
  EXPECT_EQ(read->media[1].direction, Direction::kInactive);
}

TEST(WriteAnswer, IsInactiveTowardsAnOfferThatOnlyReceives) {
  auto read = ReadBack(AnswerTo("chromium_recvonly_offer.sdp", ViewerAnswer()));
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_EQ(read->media.size(), 2u);
  EXPECT_EQ(read->media[0].direction, Direction::kInactive);
  EXPECT_EQ(read->media[1].direction, Direction::kInactive);
}

// The service's side: it sends VP8 and Opus from its own sources.
AnswerParams SenderAnswer() {
  AnswerParams p = ViewerAnswer();
  p.setup = SetupRole::kPassive;
  p.codecs[0].source = AnswerSource{1111, "stream", "stream", "video"};
  p.codecs[1].source = AnswerSource{2222, "stream", "stream", "audio"};
  return p;
}

// A section without its own direction takes the session's: here sendonly, so the service cannot
// send in the video section, only in the audio one that says recvonly itself.
TEST(WriteAnswer, ReadsASectionWithoutDirectionAsTheSessionsDirection) {
  auto offer = Parse(
      "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=sendonly\r\n"
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\n"
      "a=fingerprint:sha-256 "
      "7C:21:9E:04:B3:5A:D8:61:F2:3B:9C:07:E4:56:A1:8D:2F:C0:93:6E:15:B8:4A:D7:0C:E9:32:"
      "5F:A6:81:DB:44\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtcp-mux\r\na=rtpmap:96 "
      "VP8/90000\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\n");
  ASSERT_TRUE(offer) << offer.error().Text();
  auto read = ReadAnswer(*offer);
  ASSERT_TRUE(read) << read.error().Text();
  const AnswerParams sender = SenderAnswer();
  EXPECT_THAT(AcceptedSections(read->media, read->bundle_mids, sender.codecs),
              ElementsAre(std::nullopt, std::optional<std::size_t>(1)));

  auto answer = ReadBack(WriteAnswer(*offer, sender));
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->media.size(), 2u);
  EXPECT_TRUE(answer->media[0].Rejected());
  EXPECT_FALSE(answer->media[1].Rejected());
  EXPECT_THAT(answer->bundle_mids, ElementsAre("1"));
}

std::optional<std::uint8_t> IdOf(const RemoteMedia& media, std::string_view uri) {
  for (const HeaderExtension& ext : media.header_extensions)
    if (ext.uri == uri) return ext.id;
  return std::nullopt;
}

TEST(WriteAnswer, SendsToReceivingBrowsersInTheirOwnNumbering) {
  const struct {
    std::string_view fixture;
    std::vector<std::string_view> mids;  // of the video and the audio section
    std::uint8_t videoPt;
    std::uint8_t audioPt;
    std::optional<std::uint8_t> videoTwcc;
    std::optional<std::uint8_t> audioTwcc;
    std::optional<std::uint8_t> videoMid;
    std::vector<RtcpFeedback> videoFeedback;
  } cases[] = {
      {"chromium_recvonly_offer.sdp",
       {"0", "1"},
       96,
       111,
       4,
       4,
       9,
       {{"transport-cc", ""}, {"nack", ""}, {"nack", "pli"}}},
      // Audio first, Opus at 109, and no transport-wide sequence numbers on audio.
      {"firefox_recvonly_offer.sdp",
       {"1", "0"},
       120,
       109,
       7,
       std::nullopt,
       3,
       {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}},
  };
  for (const auto& tc : cases) {
    const std::string name(tc.fixture);
    auto read = ReadBack(AnswerTo(name, SenderAnswer()));
    ASSERT_TRUE(read) << name << ": " << read.error().Text();
    EXPECT_EQ(read->setup, SetupRole::kPassive) << name;
    ASSERT_EQ(read->media.size(), 2u) << name;
    const RemoteMedia* video = read->FindMedia(tc.mids[0]);
    const RemoteMedia* audio = read->FindMedia(tc.mids[1]);
    ASSERT_TRUE(video && audio) << name;
    EXPECT_EQ(video->kind, "video") << name;
    EXPECT_EQ(audio->kind, "audio") << name;
    std::vector<std::string> inOrder{read->media[0].mid, read->media[1].mid};
    EXPECT_EQ(read->bundle_mids, inOrder) << name;
    for (const RemoteMedia* media : {video, audio}) {
      EXPECT_EQ(media->direction, Direction::kSendOnly) << name;
      EXPECT_TRUE(media->rtcp_mux) << name;
      ASSERT_EQ(media->codecs.size(), 1u) << name;
      ASSERT_EQ(media->ssrcs.size(), 1u) << name;
      EXPECT_EQ(media->ssrcs[0].cname, "stream") << name;
    }
    EXPECT_TRUE(video->rtcp_rsize) << name;
    EXPECT_EQ(video->ssrcs[0].ssrc, 1111u) << name;
    EXPECT_EQ(video->msid, "stream video") << name;
    EXPECT_EQ(audio->ssrcs[0].ssrc, 2222u) << name;
    EXPECT_EQ(audio->msid, "stream audio") << name;
    EXPECT_EQ(video->codecs[0].payload_type, tc.videoPt) << name;
    EXPECT_EQ(video->codecs[0].encoding_name, "VP8") << name;
    EXPECT_EQ(video->codecs[0].feedback, tc.videoFeedback) << name;
    EXPECT_EQ(audio->codecs[0].payload_type, tc.audioPt) << name;
    EXPECT_EQ(IdOf(*video, kTwcc), tc.videoTwcc) << name;
    EXPECT_EQ(IdOf(*audio, kTwcc), tc.audioTwcc) << name;
    EXPECT_EQ(IdOf(*video, kMid), tc.videoMid) << name;
    EXPECT_EQ(video->header_extensions.size(), tc.videoMid ? 2u : 1u)
        << name << ": only the extensions we know";
  }
}

RemoteMedia Section(std::string kind, std::string mid, Direction direction, std::string codec,
                    std::uint16_t port = 9) {
  RemoteMedia media;
  media.kind = std::move(kind);
  media.mid = std::move(mid);
  media.port = port;
  media.direction = direction;
  RemoteCodec remote;
  remote.payload_type = 100;
  remote.encoding_name = std::move(codec);
  remote.clock_rate = media.kind == "video" ? 90000 : 48000;
  remote.channels = media.kind == "video" ? 0 : 2;
  media.codecs.push_back(std::move(remote));
  return media;
}

TEST(AcceptedSections, ASendingTrackTakesTheFirstBundledSectionThatReceivesIt) {
  using Choice = std::optional<std::size_t>;
  const AnswerParams sender = SenderAnswer();
  const AnswerParams viewer = ViewerAnswer();
  constexpr auto kRecv = Direction::kRecvOnly;
  constexpr auto kSend = Direction::kSendOnly;
  const struct {
    std::string_view name;
    std::vector<RemoteMedia> offered;
    std::vector<std::string> bundle;
    const AnswerParams& params;
    std::vector<Choice> expected;
  } cases[] = {
      {"video and audio",
       {Section("video", "v", kRecv, "VP8"), Section("audio", "a", kRecv, "opus")},
       {"v", "a"},
       sender,
       {0, 1}},
      {"second video section stays unused",
       {Section("video", "v1", kRecv, "VP8"), Section("video", "v2", kRecv, "VP8")},
       {"v1", "v2"},
       sender,
       {0, std::nullopt}},
      {"a sending section cannot receive",
       {Section("video", "v1", kSend, "VP8"), Section("video", "v2", Direction::kSendRecv, "VP8")},
       {"v1", "v2"},
       sender,
       {std::nullopt, 0}},
      {"inactive section",
       {Section("video", "v", Direction::kInactive, "VP8")},
       {"v"},
       sender,
       {std::nullopt}},
      {"without the codec",
       {Section("video", "v1", kRecv, "H264"), Section("video", "v2", kRecv, "VP8")},
       {"v1", "v2"},
       sender,
       {std::nullopt, 0}},
      {"already rejected",
       {Section("video", "v1", kRecv, "VP8", 0), Section("video", "v2", kRecv, "VP8")},
       {"v1", "v2"},
       sender,
       {std::nullopt, 0}},
      {"outside the bundle",
       {Section("video", "v", kRecv, "VP8"), Section("audio", "a", kRecv, "opus")},
       {"a"},
       sender,
       {std::nullopt, 1}},
      {"no bundle: one transport, one section",
       {Section("video", "v", kRecv, "VP8"), Section("audio", "a", kRecv, "opus")},
       {},
       sender,
       {0, std::nullopt}},
      {"a receiving codec takes every section",
       {Section("video", "v1", kSend, "VP8"), Section("video", "v2", kSend, "VP8")},
       {"v1", "v2"},
       viewer,
       {0, 0}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(AcceptedSections(tc.offered, tc.bundle, tc.params.codecs), tc.expected) << tc.name;
  }
}

}  // namespace
}  // namespace rtc::sdp
