/*
 * Rewrites the audio section of a bundled browser offer so that its ICE credentials and a
 * candidate port differ from the first section's, then checks that ReadRemoteOffer returns the
 * first section's transport values and still lists both mids.
 */
#include "rtc/pc/local_answer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../sdp/fixture.hpp"
#include "peer_connection_fixture.hpp"

namespace rtc::pc {
namespace {

using ::testing::ElementsAre;

std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so a replacement that contains the searched text is
  // not matched again. The searched text must not be empty, or the loop would never end; text
  // without a match comes back unchanged.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// An offerer that gathered per section before bundling, as aiortc does: the audio section has
// its own credentials and candidates, which the bundle drops.
TEST(ReadRemoteOffer, TakesTheTransportOfTheFirstAcceptedSectionOnly) {
  std::string text = sdp::testing::ReadFixture("chromium_recvonly_offer.sdp");
  const auto audio = text.find("m=audio");
  // Only the text from m=audio on is edited, so the section before it keeps the credentials
  // expected below.
  std::string audioPart = Replaced(text.substr(audio), "a=ice-ufrag:sUt/", "a=ice-ufrag:other");
  audioPart =
      Replaced(audioPart, "a=ice-pwd:gxrbomH54mzfWRA7V8duCeeb", "a=ice-pwd:otherpasswordotherpassword");
  audioPart = Replaced(audioPart, "192.0.2.2 53915", "192.0.2.2 53999");
  text = text.substr(0, audio) + audioPart;
  auto parsed = sdp::Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().Text();

  auto loop = std::make_shared<EventLoop>(1);
  media::CodecRegistry codecs;
  ASSERT_TRUE(codecs.RegisterCodec(media::MediaKind::kVideo, testing::kVp8, 96));
  ASSERT_TRUE(codecs.RegisterCodec(media::MediaKind::kAudio, testing::kOpus, 111));
  const std::vector<Transceiver> transceivers{
      {"0", media::RtpSender::Create(*media::LocalRtpTrack::Create(testing::kVp8, "video", "s"))},
      {"1", media::RtpSender::Create(*media::LocalRtpTrack::Create(testing::kOpus, "audio", "s"))}};

  auto offer = ReadRemoteOffer(*parsed, codecs, transceivers);
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_EQ(offer->remote.ice_ufrag, "sUt/");
  EXPECT_EQ(offer->remote.ice_pwd, "gxrbomH54mzfWRA7V8duCeeb");
  // ElementsAre demands exactly these entries in this order, so an extra candidate from the audio
  // section, such as port 53999, would fail here.
  EXPECT_THAT(
      offer->remote.candidates,
      ElementsAre(
          "candidate:3147279526 1 udp 2113937151 192.0.2.2 39573 typ host generation 0 network-cost 999",
          "candidate:3169173526 1 udp 2113942271 fd00::2 38836 typ host generation 0 network-cost 999"));
  EXPECT_THAT(offer->mids, ElementsAre("0", "1"));
  EXPECT_EQ(offer->dtlsRole, dtls::Role::kServer);
}

}  // namespace
}  // namespace rtc::pc
