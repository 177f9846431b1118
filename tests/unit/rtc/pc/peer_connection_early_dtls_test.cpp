// A remote that starts DTLS before ICE has selected a pair on the connection's side, as a browser
// does once its own check has succeeded.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "hand_driven_remote.hpp"
#include "peer_connection_fixture.hpp"

namespace rtc::pc::testing {
namespace {

using boost::asio::ip::udp;

// A ClientHello from a socket that never takes part in ICE.
void SendIntruderHello(const sdp::RemoteDescription& offer) {
  boost::asio::io_context io;
  udp::socket socket(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  auto client = Client(offer, *dtls::Certificate::Generate());
  client->Start(common::Clock::now());
  while (auto datagram = client->PollDatagram())
    socket.send_to(boost::asio::buffer(*datagram), *FirstUdpCandidate(offer));
}

TEST(PeerConnectionEarlyDtls, KeepsTheSelectedRemotesClientHelloFromBeforeTheSelectionOnly) {
  struct Case {
    const char* name;
    bool remoteStartsEarly;  // its ClientHello comes before the answer, as a browser's can
    bool moreAfterHello;     // and another datagram of the remote's follows it
    bool intruderFirst;      // another source's ClientHello comes first
  };
  for (const Case k :
       {Case{"remote early", true, false, false}, Case{"remote early, two datagrams", true, true, false},
        Case{"remote early after an intruder", true, false, true},
        Case{"intruder early, remote after the selection", false, false, true}}) {
    SCOPED_TRACE(k.name);
    auto loop = std::make_shared<EventLoop>(2);
    const Stack stack = MakeStack(loop);
    Connection c = MakeConnection(stack);
    const std::string offerText = OfferAndGather(*c.pc);
    auto offer = sdp::ReadAnswer(*sdp::Parse(offerText));
    ASSERT_TRUE(offer) << offer.error().Text();
    HandDrivenRemote remote(*offer);

    if (k.intruderFirst) SendIntruderHello(*offer);
    if (k.remoteStartsEarly) remote.StartDtls();
    if (k.moreAfterHello) remote.SendTruncatedRecord();
    remote.StartIce();
    const std::string answer = AnswerTo(offerText, sdp::SetupRole::kActive, "VP8", remote.Certificate());
    ASSERT_TRUE(c.pc->SetRemoteDescription({SdpType::kAnswer, answer}));

    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (!remote.DtlsConnected() && std::chrono::steady_clock::now() < until) remote.Step();
    EXPECT_TRUE(remote.DtlsConnected()) << "the remote's ClientHello was lost or another one was used";
    EXPECT_EQ(c.pc->GetIceConnectionState(), IceConnectionState::kConnected);
    (void)c.pc->Close();
  }
}

}  // namespace
}  // namespace rtc::pc::testing
