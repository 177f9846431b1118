// What one remote may cost the connection: the time it gets to finish the DTLS handshake and the
// RTCP it may send.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "hand_driven_remote.hpp"
#include "peer_connection_fixture.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/rtcp/picture_loss_indication.hpp"

namespace rtc::pc::testing {
namespace {

class RemoteBudgetTest : public ::testing::Test {
 protected:
  // A connection with `configuration` that has applied the answer of `remote`, made from its offer.
  Connection Connect(Configuration configuration, HandDrivenRemote::Dtls dtls) {
    Connection c = MakeConnection(stack_, std::move(configuration));
    c.pc->OnIceConnectionStateChange([this](IceConnectionState state) {
      std::lock_guard lock(mu_);
      states_.push_back(state);
    });
    const std::string offerText = OfferAndGather(*c.pc);
    auto offer = sdp::ReadAnswer(*sdp::Parse(offerText));
    EXPECT_TRUE(offer) << offer.error().Text();
    remote_.emplace(*offer, dtls);
    remote_->StartIce();
    const std::string answer = AnswerTo(offerText, sdp::SetupRole::kActive, "VP8", remote_->Certificate());
    EXPECT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, answer}));
    return c;
  }

  // Steps the remote until `done` holds; false if it never does.
  template <typename Done>
  bool StepUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      remote_->Step();
    }
    return true;
  }

  std::vector<IceConnectionState> States() {
    std::lock_guard lock(mu_);
    return states_;
  }

  // Declared first, so they outlive the loop: a state change may still be delivered while the
  // fixture is torn down, until the loop's threads are joined.
  std::mutex mu_;
  std::vector<IceConnectionState> states_;
  std::shared_ptr<EventLoop> loop_ = std::make_shared<EventLoop>(2);
  Stack stack_ = MakeStack(loop_);
  std::optional<HandDrivenRemote> remote_;
};

TEST_F(RemoteBudgetTest, ARemoteThatNeverStartsDtlsIsClosedAfterTheHandshakeDeadline) {
  Configuration configuration;
  configuration.timing.dtlsHandshakeTimeout = 300ms;
  Connection c = Connect(configuration, HandDrivenRemote::Dtls::kNever);

  // ICE connects, the remote stays silent on DTLS; the connection ends as when the remote ends it.
  EXPECT_TRUE(StepUntil([&] { return c.pc->GetIceConnectionState() == IceConnectionState::kClosed; }));
  EXPECT_TRUE(StepUntil([&] { return States().size() == 3; }));
  EXPECT_EQ(States(), (std::vector{IceConnectionState::kChecking, IceConnectionState::kConnected,
                                   IceConnectionState::kClosed}));
  EXPECT_TRUE(c.pc->GetStats().srtpProfile.empty());
}

TEST_F(RemoteBudgetTest, RtcpOverTheRemotesBudgetIsDroppedUnreadAndCounted) {
  struct Case {
    const char* name;
    RtcpBudget budget;
    int plisSent;
    std::uint64_t plisRead;
  };
  // The tight budget refills once an hour: what passes depends on the burst alone.
  for (const Case k : {Case{"the default budget, an honest receiver's second and more", {}, 50, 50},
                       Case{"a burst of ten", {1.0 / 3600, 10}, 50, 10}}) {
    SCOPED_TRACE(k.name);
    Configuration configuration;
    configuration.rtcpBudget = k.budget;
    Connection c = Connect(configuration, HandDrivenRemote::Dtls::kOnSelection);
    ASSERT_TRUE(StepUntil([&] { return remote_->DtlsConnected() && !c.pc->GetStats().srtpProfile.empty(); }));

    const std::uint32_t video = c.pc->GetSenders().front()->Ssrc();
    std::vector<std::uint8_t> pli(64);
    const rtcp::Packet packet = rtcp::PictureLossIndication{.senderSsrc = 7, .mediaSsrc = video};
    pli.resize(rtcp::SerializeCompound(std::span(&packet, 1), pli));
    for (int i = 0; i < k.plisSent; ++i) {
      auto sent = remote_->SendRtcp(pli);
      ASSERT_TRUE(sent) << sent.error().Text();
    }

    // Each PLI is either read (and counted as received) or dropped before decryption.
    const auto accounted = [&] {
      const ConnectionStats stats = c.pc->GetStats();
      return stats.plisReceived + stats.rtcpPacketsDropped == static_cast<std::uint64_t>(k.plisSent);
    };
    ASSERT_TRUE(StepUntil(accounted));
    const ConnectionStats stats = c.pc->GetStats();
    EXPECT_EQ(stats.plisReceived, k.plisRead);
    EXPECT_EQ(stats.rtcpPacketsDropped, k.plisSent - k.plisRead);
    (void)c.pc->Close();
  }
}

TEST_F(RemoteBudgetTest, RtcpFromAnyoneButTheSelectedRemoteSpendsNoneOfItsBudget) {
  Configuration configuration;
  configuration.rtcpBudget = {1.0 / 3600, 10};
  Connection c = Connect(configuration, HandDrivenRemote::Dtls::kOnSelection);
  ASSERT_TRUE(StepUntil([&] { return remote_->DtlsConnected() && !c.pc->GetStats().srtpProfile.empty(); }));
  const auto target = remote_->SelectedRemote();
  ASSERT_TRUE(target);

  // A stranger who learned the port sends RTCP-shaped datagrams first; they arrive before the PLIs.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket stranger(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::array<std::uint8_t, 64> forged{0x80, 200, 0, 6};
  for (int i = 0; i < 50; ++i) stranger.send_to(boost::asio::buffer(forged), *target);

  const std::uint32_t video = c.pc->GetSenders().front()->Ssrc();
  std::vector<std::uint8_t> pli(64);
  const rtcp::Packet packet = rtcp::PictureLossIndication{.senderSsrc = 7, .mediaSsrc = video};
  pli.resize(rtcp::SerializeCompound(std::span(&packet, 1), pli));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(remote_->SendRtcp(pli));

  EXPECT_TRUE(StepUntil([&] { return c.pc->GetStats().plisReceived == 10; }));
  EXPECT_EQ(c.pc->GetStats().rtcpPacketsDropped, 0u);
  (void)c.pc->Close();
}

}  // namespace
}  // namespace rtc::pc::testing
