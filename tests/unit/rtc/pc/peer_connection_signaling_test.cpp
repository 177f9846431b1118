#include <gtest/gtest.h>

#include "peer_connection_fixture.hpp"
#include "rtc/ice/candidate.hpp"

namespace rtc::pc {
namespace {

using namespace testing;

constexpr std::string_view kSecondAnswer =
    "InvalidModificationError: invalid proposed signaling state transition: "
    "stable->SetRemote(answer)->stable";

class SignalingTest : public ::testing::Test {
 protected:
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>(2);
  Stack stack_ = MakeStack(loop_);
  Connection c_ = MakeConnection(stack_);
};

TEST_F(SignalingTest, AnswerBeforeAnyOfferIsAnInvalidTransitionThatWrapsItsReason) {
  auto applied = c_.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(c_.pc->CreateOffer()->sdp)});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), kSecondAnswer);
  ASSERT_NE(applied.error().Cause(), nullptr);
  EXPECT_EQ(applied.error().Root().Text(), "invalid proposed signaling state transition");
  EXPECT_EQ(c_.pc->GetSignalingState(), SignalingState::kStable);
}

TEST_F(SignalingTest, AcceptedAnswerBindsBothSendersAndASecondAnswerIsRefused) {
  const std::string answer = AnswerTo(OfferAndGather(*c_.pc));
  ASSERT_TRUE(c_.pc->SetRemoteDescription({SdpType::kAnswer, answer}));
  EXPECT_EQ(c_.pc->GetSignalingState(), SignalingState::kStable);
  for (const auto& sender : c_.pc->GetSenders()) {
    EXPECT_TRUE(sender->Bound());
    const auto parameters = sender->GetParameters();
    ASSERT_EQ(parameters.codecs.size(), 1u);
  }
  EXPECT_EQ(c_.pc->GetSenders()[0]->GetParameters().codecs[0].payloadType, 96);
  EXPECT_EQ(c_.pc->GetSenders()[1]->GetParameters().codecs[0].payloadType, 111);

  auto again = c_.pc->SetRemoteDescription({SdpType::kAnswer, answer});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kSecondAnswer);
}

TEST_F(SignalingTest, UnparsableAnswerChangesNothingSoACorrectedOneStillApplies) {
  OfferAndGather(*c_.pc);
  auto applied = c_.pc->SetRemoteDescription({SdpType::kAnswer, "v=0\r\nnot sdp\r\n"});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text().rfind("sdp: ", 0), 0u) << applied.error().Text();
  EXPECT_EQ(c_.pc->GetSignalingState(), SignalingState::kHaveLocalOffer);
  EXPECT_TRUE(c_.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(c_.pc->LocalDescription()->sdp)}));
}

// Content is checked after the move to "stable": a refused answer cannot be applied again.
TEST_F(SignalingTest, AnswerRefusedForItsContentLeavesTheConnectionStable) {
  const struct {
    std::string_view name;
    std::string (*edit)(const std::string& offer);
    std::string_view error;
  } cases[] = {
      {"no ufrag", [](const std::string& o) { return WithoutLines(AnswerTo(o), "a=ice-ufrag:"); },
       "SetRemoteDescription called with no ice-ufrag"},
      {"no pwd", [](const std::string& o) { return WithoutLines(AnswerTo(o), "a=ice-pwd:"); },
       "SetRemoteDescription called with no ice-pwd"},
      {"no fingerprint", [](const std::string& o) { return WithoutLines(AnswerTo(o), "a=fingerprint:"); },
       "SetRemoteDescription called with no fingerprint"},
      {"bad fingerprint",
       [](const std::string& o) {
         std::string a = AnswerTo(o);
         const auto at = a.find("a=fingerprint:sha-256 ") + 22;
         a.replace(at, 2, "ZZ");
         return a;
       },
       "SetRemoteDescription called with an invalid fingerprint"},
      {"no common codec", [](const std::string& o) { return AnswerTo(o, sdp::SetupRole::kActive, "H264"); },
       "unable to start track, codec is not supported by remote"},
  };
  for (const auto& tc : cases) {
    Connection c = MakeConnection(stack_);
    const std::string offer = OfferAndGather(*c.pc);
    const std::string answer = tc.edit(offer);
    auto applied = c.pc->SetRemoteDescription({SdpType::kAnswer, answer});
    ASSERT_FALSE(applied) << tc.name;
    EXPECT_EQ(applied.error().Text(), tc.error) << tc.name;
    EXPECT_EQ(c.pc->GetSignalingState(), SignalingState::kStable) << tc.name;
    for (const auto& sender : c.pc->GetSenders()) EXPECT_FALSE(sender->Bound()) << tc.name;
    auto retried = c.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(offer)});
    ASSERT_FALSE(retried) << tc.name;
    EXPECT_EQ(retried.error().Text(), kSecondAnswer) << tc.name;
  }
}

TEST_F(SignalingTest, SetLocalDescriptionTakesOnlyTheOfferItCreated) {
  auto offer = c_.pc->CreateOffer();
  ASSERT_TRUE(offer);
  auto edited = c_.pc->SetLocalDescription({SdpType::kOffer, offer->sdp + "a=x-extra\r\n"});
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().Text().rfind("InvalidModificationError: ", 0), 0u);
  auto answer = c_.pc->SetLocalDescription({SdpType::kAnswer, offer->sdp});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(),
            "InvalidModificationError: invalid proposed signaling state transition: "
            "stable->SetLocal(answer)->stable");
  EXPECT_EQ(c_.pc->GetSignalingState(), SignalingState::kStable);
  EXPECT_TRUE(c_.pc->SetLocalDescription(*offer));
}

TEST_F(SignalingTest, AddIceCandidateRules) {
  auto early = c_.pc->AddIceCandidate({"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", "0", 0, {}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "InvalidStateError: remote description is not set");

  ASSERT_TRUE(c_.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c_.pc))}));
  const std::string garbage = "1 1 udp notanumber 127.0.0.1 5000 typ host";
  const struct {
    std::string text;
    std::optional<std::string> error;
  } cases[] = {
      {"", std::nullopt},                                                      // end of candidates
      {"candidate:", std::nullopt},                                            // end of candidates
      {"candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host", std::nullopt},  // used
      {"1 1 udp 2130706431 127.0.0.1 5001 typ host", std::nullopt},            // prefix is optional
      {"1 1 udp 2130706431 127.0.0.1 5002 typ weird", std::nullopt},           // unknown type: dropped
      {"1 1 sctp 2130706431 127.0.0.1 5003 typ host", std::nullopt},           // unknown network: dropped
      {"1 1 tcp 2130706431 127.0.0.1 9 typ host tcptype active", std::nullopt},
      {"candidate:" + garbage, ice::ParseCandidate(garbage).error().Text()},
  };
  for (const auto& tc : cases) {
    auto added = c_.pc->AddIceCandidate({tc.text, "7", 3, {}});  // sdpMid and index are not used
    if (tc.error) {
      ASSERT_FALSE(added) << tc.text;
      EXPECT_EQ(added.error().Text(), *tc.error);
    } else {
      EXPECT_TRUE(added) << tc.text << ": " << added.error().Text();
    }
  }
}

TEST_F(SignalingTest, WriteRtcpFailsUntilTheDtlsTransportHasKeys) {
  const std::array<std::uint8_t, 8> emptyReceiverReport{0x80, 201, 0, 1, 0, 0, 0, 1};
  auto beforeAnswer = c_.pc->WriteRtcp(emptyReceiverReport);
  ASSERT_FALSE(beforeAnswer);
  EXPECT_EQ(beforeAnswer.error().Text(), "the DTLS transport has not started yet");
  // Applied, but nobody answers on the other side: ICE keeps checking and no keys ever exist.
  ASSERT_TRUE(c_.pc->SetRemoteDescription({SdpType::kAnswer, AnswerTo(OfferAndGather(*c_.pc))}));
  auto afterAnswer = c_.pc->WriteRtcp(emptyReceiverReport);
  ASSERT_FALSE(afterAnswer);
  EXPECT_EQ(afterAnswer.error().Text(), "the DTLS transport has not started yet");
}

}  // namespace
}  // namespace rtc::pc
