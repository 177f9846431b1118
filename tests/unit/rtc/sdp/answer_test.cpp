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
       {std::string(kMid), std::string(kTwcc)}},
      {"audio", "opus", 48000, 2, {{"transport-cc", ""}}, {std::string(kMid), std::string(kTwcc)}},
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

}  // namespace
}  // namespace rtc::sdp
