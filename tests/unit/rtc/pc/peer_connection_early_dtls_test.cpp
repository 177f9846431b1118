// A remote that starts DTLS before ICE has selected a pair on the connection's side, as a browser
// does once its own check has succeeded.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "peer_connection_fixture.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/dtls/transport.hpp"
#include "rtc/ice/agent.hpp"
#include "rtc/ice/agent_endpoint.hpp"
#include "rtc/mux/datagram_class.hpp"
#include "rtc/sdp/remote_description.hpp"

namespace rtc::pc::testing {
namespace {

using boost::asio::ip::udp;

constexpr ice::LocalSocketId kSocket = 1;
constexpr std::string_view kUfrag = "remoteufrag";  // what AnswerTo writes
constexpr std::string_view kPassword = "remotepasswordremotepassword";

// A DTLS client with its own certificate whose handshake never gets beyond the ClientHello: no
// retransmission before the hang guard ends.
std::unique_ptr<dtls::Transport> Client(const sdp::RemoteDescription& offer,
                                        std::shared_ptr<const dtls::Certificate> certificate) {
  dtls::TransportOptions options;
  options.initialRetransmitTimeout = dtls::kMaxRetransmitTimeout;
  const sdp::Fingerprint& fingerprint = offer.fingerprints.front();
  auto client = dtls::Transport::Create(dtls::Role::kClient, std::move(certificate), fingerprint.algorithm,
                                        dtls::FormatFingerprint(fingerprint.digest), options);
  EXPECT_TRUE(client) << client.error().Text();
  return client ? std::move(*client) : nullptr;
}

std::optional<udp::endpoint> FirstUdpCandidate(const sdp::RemoteDescription& offer) {
  for (const auto& line : offer.candidates) {
    auto candidate = ice::ParseCandidate(line);
    if (candidate && candidate->transport == "udp")
      return ice::ParseEndpoint(candidate->address, candidate->port);
  }
  return std::nullopt;
}

ice::Candidate HostCandidate(const udp::endpoint& at) {
  ice::Candidate candidate;
  candidate.address = at.address().to_string();
  candidate.port = at.port();
  candidate.foundation = ice::ComputeFoundation(ice::CandidateType::kHost, candidate.address, "udp", "");
  candidate.priority = ice::CandidatePriority(ice::CandidateType::kHost, 65535, 1);
  return candidate;
}

// The remote on one loopback socket: a controlled ICE agent and a DTLS client, driven by hand.
class HandDrivenRemote {
 public:
  explicit HandDrivenRemote(const sdp::RemoteDescription& offer)
      : socket_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        agent_(ice::Role::kControlled, std::string(kUfrag), std::string(kPassword), 1),
        client_(Client(offer, certificate_)),
        firstRemote_(FirstUdpCandidate(offer)) {
    socket_.non_blocking(true);
    EXPECT_TRUE(agent_.AddLocalCandidate(kSocket, HostCandidate(socket_.local_endpoint())));
    EXPECT_TRUE(agent_.SetRemoteCredentials(offer.ice_ufrag, offer.ice_pwd));
    for (const auto& line : offer.candidates) {
      auto candidate = ice::ParseCandidate(line);
      if (!candidate || candidate->transport != "udp") continue;
      EXPECT_TRUE(agent_.AddRemoteCandidate(*candidate, common::Clock::now()));
    }
    EXPECT_TRUE(firstRemote_);
  }

  const std::shared_ptr<const dtls::Certificate>& Certificate() const { return certificate_; }

  void StartDtls() {
    client_->Start(common::Clock::now());
    dtlsStarted_ = true;
    Flush();
  }
  // A second datagram after the first flight, as when a large ClientHello spans several: here a
  // handshake record whose length runs past the datagram, which DTLS drops.
  void SendTruncatedRecord() {
    const std::array<std::uint8_t, 16> record{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 9, 0x01, 0x00, 0x01, 0, 0};
    Send(*firstRemote_, record);
  }
  void StartIce() {
    EXPECT_TRUE(agent_.Start(common::Clock::now()));
    Flush();
  }

  // Handles what arrived and what fell due; the DTLS client's timer is never served. Without an
  // early start, DTLS starts once ICE has selected a pair here.
  void Step() {
    std::array<std::uint8_t, 2048> buffer{};
    udp::endpoint from;
    boost::system::error_code error;
    const std::size_t size = socket_.receive_from(boost::asio::buffer(buffer), from, 0, error);
    const auto now = common::Clock::now();
    if (!error) {
      const std::span<const std::uint8_t> datagram(buffer.data(), size);
      const mux::DatagramClass kind = mux::ClassifyDatagram(datagram);
      if (kind == mux::DatagramClass::kStun) agent_.HandleStun(kSocket, from, datagram, now);
      if (kind == mux::DatagramClass::kDtls) client_->HandleDatagram(datagram, now);
    } else {
      std::this_thread::sleep_for(1ms);
    }
    if (auto deadline = agent_.NextDeadline(); deadline && *deadline <= now) agent_.HandleTimeout(now);
    Flush();
    if (!dtlsStarted_ && agent_.Selected()) StartDtls();
  }

  bool DtlsConnected() const { return client_->GetState() == dtls::State::kConnected; }

 private:
  void Flush() {
    while (auto transmit = agent_.PollTransmit()) Send(transmit->destination, transmit->bytes);
    const auto selected = agent_.Selected();
    while (auto datagram = client_->PollDatagram())
      Send(selected ? selected->remote : *firstRemote_, *datagram);
  }
  void Send(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
    boost::system::error_code ignored;
    socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ignored);
  }

  boost::asio::io_context io_;
  udp::socket socket_;
  ice::Agent agent_;
  std::shared_ptr<const dtls::Certificate> certificate_ = *dtls::Certificate::Generate();
  std::unique_ptr<dtls::Transport> client_;
  std::optional<udp::endpoint> firstRemote_;
  bool dtlsStarted_ = false;
};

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
