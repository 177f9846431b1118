/*
 * Exercises a connection as the answering side: SetRemoteDescription takes an offer, CreateAnswer
 * produces the SDP, and SetLocalDescription commits it and binds the senders. The offers derive
 * from one recorded player offer by text edits, so a case differs from a servable offer just in
 * the lines it names. Answers go back through the SDP parser, and checks read the parsed fields
 * rather than raw text. The order of calls is itself under test, since a connection serves one
 * exchange and refuses calls made in the wrong state. The last test goes beyond signaling and runs
 * ICE, DTLS and media against a remote that the test steps by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../sdp/fixture.hpp"
#include "hand_driven_remote.hpp"
#include "peer_connection_fixture.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/media/header_extension_uris.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/sdp/remote_description.hpp"

namespace rtc::pc {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using testing::HandDrivenRemote;

// A player's offer without its candidates: none of them is on loopback, and no test sends there.
std::string ChromiumOffer() {
  return WithoutLines(sdp::testing::ReadFixture("chromium_recvonly_offer.sdp"), "a=candidate:");
}

// Replaces every occurrence of a non-empty pattern. If the pattern is absent the text comes back
// unchanged and nothing reports it, so a case whose pattern no longer matches the fixture would
// run with the unedited offer.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text. OfferFrom relies on this when it replaces
  // "a=setup:actpass" with a text that begins with the same words: rescanning the insertion would
  // never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Edits one section and leaves later ones alone. Unlike Replaced, it needs the pattern to be
// present: find would otherwise yield npos, and replace throws std::out_of_range for that
// position.
std::string ReplacedFirst(std::string text, std::string_view from, std::string_view to) {
  return text.replace(text.find(from), from.size(), to);
}

// The offer up to its second m= line: the video section alone.
std::string FirstSectionOnly(const std::string& offer) {
  // The inner find locates the first m= line and the +2 steps over its two characters, so the
  // outer find cannot return the same line again.
  const auto second = offer.find("m=", offer.find("m=") + 2);
  // The BUNDLE group has to shrink with the text, or it would name mid 1, whose section has just
  // been cut off.
  return Replaced(offer.substr(0, second), "a=group:BUNDLE 0 1", "a=group:BUNDLE 0");
}

// The offer without its video section.
std::string AudioOnly(const std::string& offer) {
  const auto video = offer.find("m=video");
  const auto audio = offer.find("m=audio");
  // Keeps the session part before the video section and everything from the audio section on. This
  // depends on video coming before audio in the fixture. The audio section keeps its mid 1, so the
  // group becomes "BUNDLE 1", not "BUNDLE 0".
  std::string text = offer.substr(0, video) + offer.substr(audio);
  return Replaced(text, "a=group:BUNDLE 0 1", "a=group:BUNDLE 1");
}

// Turns an answer into the description its receiver would work from. The error texts are streamed
// into the expectations, which evaluate them just when the check fails, so error() is not called
// on a successful result.
sdp::RemoteDescription ReadBack(const std::string& answer) {
  auto parsed = sdp::Parse(answer);
  EXPECT_TRUE(parsed) << parsed.error().Text();
  auto read = sdp::ReadAnswer(*parsed);
  EXPECT_TRUE(read) << read.error().Text();
  return *read;
}

// Returns the id of the first extension with this URI. An empty result means the section did not
// negotiate the extension, which a test can tell apart from every real id.
std::optional<std::uint8_t> ExtensionId(const sdp::RemoteMedia& media, std::string_view uri) {
  for (const auto& ext : media.header_extensions)
    if (ext.uri == uri) return ext.id;
  return std::nullopt;
}

// The members are built in declaration order, and each needs the one before it: the stack takes
// the loop, the connection takes the stack. Keep that order. GoogleTest builds a new fixture for
// each test, so c_ starts without any description; tests that loop over cases make further
// connections from stack_.
class AnswerTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>(2);
  Stack stack_ = MakeStack(loop_);
  Connection c_ = MakeConnection(stack_);
};

TEST_F(AnswerTest, AnswersChromiumsReceivingOfferInItsNumberingAndSendsFromBothTracks) {
  ASSERT_TRUE(c_.pc->SetRemoteDescription({SdpType::kOffer, ChromiumOffer()}));
  EXPECT_EQ(c_.pc->GetSignalingState(), SignalingState::kHaveRemoteOffer);
  auto answer = c_.pc->CreateAnswer();
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->type, SdpType::kAnswer);

  const sdp::RemoteDescription read = ReadBack(answer->sdp);
  EXPECT_EQ(read.setup, sdp::SetupRole::kPassive);
  EXPECT_THAT(read.bundle_mids, ElementsAre("0", "1"));
  ASSERT_EQ(read.media.size(), 2u);
  const auto senders = c_.pc->GetSenders();
  // Index i stands for the same medium in three places: this table, the answer's sections and
  // GetSenders(). Video is 0 and audio is 1.
  const struct {
    std::string_view mid;
    std::uint8_t payloadType;
    std::vector<sdp::RtcpFeedback> feedback;
  } expected[] = {
      {"0", 96, {{"transport-cc", ""}, {"nack", ""}, {"nack", "pli"}}},
      {"1", 111, {{"transport-cc", ""}}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const sdp::RemoteMedia& media = read.media[i];
    EXPECT_EQ(media.mid, expected[i].mid);
    // The offer's sections are recvonly from the player's view, so the answer has to state the
    // opposite direction.
    EXPECT_EQ(media.direction, sdp::Direction::kSendOnly);
    EXPECT_TRUE(media.rtcp_mux);
    EXPECT_TRUE(media.rtcp_rsize);
    // Fatal, because the next lines index codecs[0]. A size of one also shows that the answer
    // picked a single codec per section.
    ASSERT_EQ(media.codecs.size(), 1u);
    EXPECT_EQ(media.codecs[0].payload_type, expected[i].payloadType);
    // Vectors compare element by element, so the order of the feedback entries counts as well as
    // their content.
    EXPECT_EQ(media.codecs[0].feedback, expected[i].feedback);
    // Chromium numbers transport-wide congestion control 4, where this stack would use another.
    EXPECT_EQ(ExtensionId(media, media::kTransportWideCcUri), 4);
    ASSERT_EQ(media.ssrcs.size(), 1u);
    // The announced SSRC must be the sender's own, since a receiver uses it to match incoming
    // packets to the section.
    EXPECT_EQ(media.ssrcs[0].ssrc, senders[i]->Ssrc());
    EXPECT_FALSE(media.msid.empty());
  }
  EXPECT_EQ(ExtensionId(read.media[0], media::kSdesMidUri), 9);
  EXPECT_EQ(ExtensionId(read.media[1], media::kSdesMidUri), std::nullopt);  // not ours for audio

  // The answer goes back exactly as created; SignalingRulesOfTheAnsweringSide shows that an edited
  // one is refused.
  ASSERT_TRUE(c_.pc->SetLocalDescription(*answer));
  EXPECT_EQ(c_.pc->GetSignalingState(), SignalingState::kStable);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(senders[i]->Bound());
    EXPECT_EQ(senders[i]->GetParameters().codecs[0].payloadType, expected[i].payloadType);
  }
  // Candidates are gathered in the background, so the local description is read after this wait,
  // when it must hold candidates and the end-of-candidates mark.
  c_.pc->GatheringComplete()->Wait();
  const auto local = c_.pc->LocalDescription();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->type, SdpType::kAnswer);
  const sdp::RemoteDescription complete = ReadBack(local->sdp);
  EXPECT_TRUE(complete.end_of_candidates);
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(complete.candidates.empty());
  for (const std::string& line : complete.candidates) {
    auto candidate = ice::ParseCandidate(line.substr(std::string_view("candidate:").size()));
    ASSERT_TRUE(candidate) << line;
    EXPECT_EQ(candidate->component, 1) << "rtcp-mux leaves no RTCP component: " << line;
  }
}

TEST_F(AnswerTest, ServesTheOneKindAnOfferHasAndRejectsSectionsItCannotSendIn) {
  const struct {
    std::string_view name;
    std::string offer;
    std::vector<std::string_view> acceptedMids;  // in offer order; "" where the section is rejected
    bool videoSent;
    bool audioSent;
  } cases[] = {
      {"audio only", AudioOnly(ChromiumOffer()), {"1"}, false, true},
      {"video only", FirstSectionOnly(ChromiumOffer()), {"0"}, true, false},
      {"video the player only sends",
       ReplacedFirst(ChromiumOffer(), "a=recvonly", "a=sendonly"),
       {"", "1"},
       false,
       true},
  };
  for (const auto& tc : cases) {
    // Each case needs a new connection, because one that has completed an exchange refuses another
    // offer.
    Connection c = MakeConnection(stack_);
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kOffer, tc.offer})) << tc.name;
    auto answer = c.pc->CreateAnswer();
    ASSERT_TRUE(answer) << tc.name << ": " << answer.error().Text();
    const sdp::RemoteDescription read = ReadBack(answer->sdp);
    // A rejected section still takes its place in the answer. The sendonly video case expects two
    // sections, the first of them rejected, so that sections still pair with the offer's by
    // position.
    ASSERT_EQ(read.media.size(), tc.acceptedMids.size()) << tc.name;
    std::vector<std::string> bundle;
    for (std::size_t i = 0; i < read.media.size(); ++i) {
      EXPECT_EQ(read.media[i].Rejected(), tc.acceptedMids[i].empty()) << tc.name << " section " << i;
      // Collects the mids the BUNDLE group should hold. For {"", "1"} that is just "1": a rejected
      // section must not appear in the group.
      if (!tc.acceptedMids[i].empty()) bundle.emplace_back(tc.acceptedMids[i]);
    }
    EXPECT_EQ(read.bundle_mids, bundle) << tc.name;
    ASSERT_TRUE(c.pc->SetLocalDescription(*answer)) << tc.name;
    EXPECT_EQ(c.pc->GetSenders()[0]->Bound(), tc.videoSent) << tc.name;
    EXPECT_EQ(c.pc->GetSenders()[1]->Bound(), tc.audioSent) << tc.name;
  }
}

TEST_F(AnswerTest, RefusesAnOfferItCannotServeAndChangesNothing) {
  const std::string offer = ChromiumOffer();
  const struct {
    std::string_view name;
    std::string offer;
    std::string_view error;
  } cases[] = {
      {"no VP8, no Opus",
       Replaced(Replaced(offer, "VP8/90000", "VP7/90000"), "opus/48000/2", "speex/48000/2"),
       "offer has neither VP8 video nor Opus audio"},
      {"only sending sections", Replaced(offer, "a=recvonly", "a=sendonly"),
       "offer has neither VP8 video nor Opus audio"},
      {"no rtcp-mux", WithoutLines(offer, "a=rtcp-mux"),
       "offer section \"0\" has no rtcp-mux; this connection sends RTP and RTCP on one port"},
      {"no ufrag", WithoutLines(offer, "a=ice-ufrag:"), "SetRemoteDescription called with no ice-ufrag"},
      {"no pwd", WithoutLines(offer, "a=ice-pwd:"), "SetRemoteDescription called with no ice-pwd"},
      {"no fingerprint", WithoutLines(offer, "a=fingerprint:"),
       "SetRemoteDescription called with no fingerprint"},
      {"sha-1 fingerprint only",
       Replaced(offer,
                "a=fingerprint:sha-256 "
                "D5:01:E3:A5:A3:0A:AD:EC:74:94:E7:9F:DB:2C:5F:69:20:BC:10:DF:70:04:C2:4C:70:66:"
                "93:D5:1B:78:20:52",
                "a=fingerprint:sha-1 D5:01:E3:A5:A3:0A:AD:EC:74:94:E7:9F:DB:2C:5F:69:20:BC:10:DF"),
       "SetRemoteDescription called with an invalid fingerprint"},
      {"holds the connection", Replaced(offer, "a=setup:actpass", "a=setup:holdconn"),
       "offer holds the connection (setup:holdconn)"},
      {"malformed rtpmap", Replaced(offer, "a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8"),
       "sdp: invalid value \"a=rtpmap:96 VP8\""},
  };
  for (const auto& tc : cases) {
    Connection c = MakeConnection(stack_);
    auto applied = c.pc->SetRemoteDescription({SdpType::kOffer, tc.offer});
    ASSERT_FALSE(applied) << tc.name;
    EXPECT_EQ(applied.error().Text(), tc.error) << tc.name;
    // The refused offer must leave the state at stable, with no answer to create and no sender
    // bound.
    EXPECT_EQ(c.pc->GetSignalingState(), SignalingState::kStable) << tc.name;
    EXPECT_FALSE(c.pc->CreateAnswer()) << tc.name;
    for (const auto& sender : c.pc->GetSenders()) EXPECT_FALSE(sender->Bound()) << tc.name;
    // Offering again on the same connection proves that nothing was kept. Had the refused offer
    // moved the state to have-remote-offer, this second one would fail as an invalid transition.
    EXPECT_TRUE(c.pc->SetRemoteDescription({SdpType::kOffer, offer})) << tc.name << ": a corrected offer";
  }
  auto garbage = c_.pc->SetRemoteDescription({SdpType::kOffer, "v=0\r\nnot sdp\r\n"});
  ASSERT_FALSE(garbage);
  // Starting rfind at position 0 lets it match nowhere but at the beginning, so this is a prefix
  // test.
  EXPECT_EQ(garbage.error().Text().rfind("sdp: ", 0), 0u) << garbage.error().Text();
}

// The answer must take the role opposite to the offerer's. With actpass the choice is left open
// and this connection takes passive, which makes the offerer the DTLS client.
TEST_F(AnswerTest, AnswerTakesTheDtlsRoleTheOfferLeaves) {
  const struct {
    std::string_view offered;
    sdp::SetupRole answered;
  } cases[] = {
      {"a=setup:actpass", sdp::SetupRole::kPassive},
      {"a=setup:active", sdp::SetupRole::kPassive},
      {"a=setup:passive", sdp::SetupRole::kActive},
  };
  for (const auto& tc : cases) {
    Connection c = MakeConnection(stack_);
    const std::string offer = Replaced(ChromiumOffer(), "a=setup:actpass", tc.offered);
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kOffer, offer})) << tc.offered;
    auto answer = c.pc->CreateAnswer();
    ASSERT_TRUE(answer) << tc.offered;
    EXPECT_EQ(ReadBack(answer->sdp).setup, tc.answered) << tc.offered;
  }
}

// Walks one connection through its states in order. The steps depend on each other: each refused
// call must leave the state as it was, or the next permitted call would fail.
TEST_F(AnswerTest, SignalingRulesOfTheAnsweringSide) {
  auto early = c_.pc->CreateAnswer();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "InvalidStateError: there is no remote offer to answer");

  ASSERT_TRUE(c_.pc->SetRemoteDescription({SdpType::kOffer, ChromiumOffer()}));
  auto second = c_.pc->SetRemoteDescription({SdpType::kOffer, ChromiumOffer()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "InvalidModificationError: invalid proposed signaling state transition: "
            "have-remote-offer->SetRemote(offer)->have-remote-offer");
  auto answer = c_.pc->CreateAnswer();
  ASSERT_TRUE(answer);
  // One appended line is enough for refusal. The untouched answer is still accepted right after,
  // so the failed attempt did not use it up.
  auto edited = c_.pc->SetLocalDescription({SdpType::kAnswer, answer->sdp + "a=x-extra\r\n"});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().Text(),
            "InvalidModificationError: the SDP is not the answer this connection created");
  ASSERT_TRUE(c_.pc->SetLocalDescription(*answer));

  auto again = c_.pc->SetLocalDescription(*answer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "InvalidModificationError: invalid proposed signaling state transition: "
            "stable->SetLocal(answer)->stable");
  // The state is stable again, so this is no invalid transition as the second offer above was; it
  // fails because an exchange has already completed, hence the different error.
  auto renegotiation = c_.pc->SetRemoteDescription({SdpType::kOffer, ChromiumOffer()});
  ASSERT_FALSE(renegotiation);
  EXPECT_EQ(renegotiation.error().Text(), "NotSupportedError: this connection does not renegotiate");
  EXPECT_FALSE(c_.pc->CreateOffer());

  // An offering connection meets a remote offer in the wrong state, as glare would.
  Connection offering = MakeConnection(stack_);
  // Leaves the connection in have-local-offer, the state named in the error expected below.
  OfferAndGather(*offering.pc);
  auto glare = offering.pc->SetRemoteDescription({SdpType::kOffer, ChromiumOffer()});
  ASSERT_FALSE(glare);
  EXPECT_EQ(glare.error().Text(),
            "InvalidModificationError: invalid proposed signaling state transition: "
            "have-local-offer->SetRemote(offer)->have-remote-offer");
}

// The player's offer as the hand-driven remote makes it: its credentials, certificate and socket.
std::string OfferFrom(const HandDrivenRemote& remote, std::string_view setup) {
  std::string offer =
      Replaced(ChromiumOffer(), "a=ice-ufrag:sUt/", "a=ice-ufrag:" + std::string(kRemoteUfrag));
  offer = Replaced(offer, "a=ice-pwd:gxrbomH54mzfWRA7V8duCeeb", "a=ice-pwd:" + std::string(kRemotePassword));
  offer = WithoutLines(offer, "a=fingerprint:");
  // The recorded fingerprints were removed first, so the remote's own certificate is the one left
  // to verify against. Attaching the new line to each setup line puts it wherever the role is
  // stated.
  offer = Replaced(offer, "a=setup:actpass",
                   std::string(setup) + "\r\na=fingerprint:sha-256 " + remote.Certificate()->Fingerprint());
  // One candidate in the first section is enough, as both sections are bundled onto one transport.
  return ReplacedFirst(offer, "a=mid:0\r\n", "a=mid:0\r\na=" + remote.CandidateLine() + "\r\n");
}

// One small RTP datagram under the encoder's own payload type and SSRC, which each binding rewrites.
std::array<std::uint8_t, 32> Datagram(std::uint16_t sequenceNumber) {
  // The first twelve bytes are the fixed RTP header: version 2, payload type 100, the sequence
  // number high byte first, a zero timestamp and SSRC 0x1234. Sequence number 258, for example,
  // becomes the bytes 1 and 2. Payload type 100 is neither 96 nor 111, so a packet arriving under
  // one of those must have been rewritten.
  std::array<std::uint8_t, 32> datagram{0x80,
                                        100,
                                        static_cast<std::uint8_t>(sequenceNumber >> 8),
                                        static_cast<std::uint8_t>(sequenceNumber),
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0,
                                        0x12,
                                        0x34};
  datagram[12] = 0x10;
  return datagram;
}

// A failed assertion here returns from this helper alone; the calling test records the failure and
// goes on.
void Write(media::LocalRtpTrack& track, std::uint16_t sequenceNumber) {
  const auto datagram = Datagram(sequenceNumber);
  rtp::RtpPacket packet;
  ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
  (void)track.WriteRtp(packet);
}

// The offerer controls ICE and, offering actpass, is the DTLS client; the answering connection
// then sends each track under the player's payload type and the SSRC its answer announced. An
// offerer that insists on being the server (passive) gets an active answerer.
TEST(PeerConnectionAnswering, ConnectsToAnOffererAndSendsBothTracksInItsNumbering) {
  // The two columns must agree: an actpass offer is answered passive, so the remote has to be the
  // client, while a passive offer makes the remote the server.
  const struct {
    std::string_view setup;
    dtls::Role remoteRole;
  } cases[] = {{"a=setup:actpass", dtls::Role::kClient}, {"a=setup:passive", dtls::Role::kServer}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.setup);
    auto loop = std::make_shared<EventLoop>(2);
    const Stack stack = MakeStack(loop);
    Connection c = MakeConnection(stack);
    auto remote = HandDrivenRemote::Offerer(tc.remoteRole);
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kOffer, OfferFrom(*remote, tc.setup)}));
    auto answer = c.pc->CreateAnswer();
    ASSERT_TRUE(answer) << answer.error().Text();
    ASSERT_TRUE(c.pc->SetLocalDescription(*answer));
    c.pc->GatheringComplete()->Wait();
    // The remote needs the credentials and candidates of the gathered description before its ICE
    // starts, so this follows the wait and precedes StartIce.
    remote->Learn(ReadBack(c.pc->LocalDescription()->sdp));
    remote->StartIce();

    // One deadline covers both the handshake and the media loop, so a stuck case ends in failed
    // checks instead of hanging.
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!remote->DtlsConnected() && std::chrono::steady_clock::now() < until) remote->Step();
    ASSERT_TRUE(remote->DtlsConnected());
    const auto senders = c.pc->GetSenders();
    // Payload type and SSRC must match in the same packet; finding each in a different packet
    // would not show that a track was rewritten correctly.
    const auto arrived = [&](std::uint8_t payloadType, std::uint32_t ssrc) {
      return std::ranges::any_of(remote->Received(), [&](const auto& rtp) {
        return rtp.payloadType == payloadType && rtp.ssrc == ssrc;
      });
    };
    // Each round uses a new sequence number, so a repeated write is a new packet and not a
    // duplicate. The loop ends once both tracks have arrived or time runs out, and the checks
    // after it tell which.
    for (std::uint16_t seq = 1; std::chrono::steady_clock::now() < until; ++seq) {
      if (arrived(96, senders[0]->Ssrc()) && arrived(111, senders[1]->Ssrc())) break;
      // Until SRTP is keyed on the connection's side the writes go nowhere; they are repeated.
      Write(*c.video, seq);
      Write(*c.audio, seq);
      // The remote is advanced from this thread, so it needs these steps between writes to take in
      // what was sent.
      for (int i = 0; i < 4; ++i) remote->Step();
    }
    EXPECT_TRUE(arrived(96, senders[0]->Ssrc()));
    EXPECT_TRUE(arrived(111, senders[1]->Ssrc()));
    EXPECT_EQ(c.pc->GetIceConnectionState(), IceConnectionState::kConnected);
    EXPECT_EQ(remote->IceRole(), ice::Role::kControlling) << "the answerer did not take the controlled role";
    (void)c.pc->Close();
  }
}

}  // namespace
}  // namespace rtc::pc
