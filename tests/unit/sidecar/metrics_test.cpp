#include "sidecar/metrics.hpp"

#include <gtest/gtest.h>

#include "fake_peer_connection.hpp"
#include "http/router.hpp"
#include "sidecar/api.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

std::shared_ptr<testing::FakePeerConnection> AddPeer(Sidecar& sidecar, const std::string& id,
                                                     rtc::pc::ConnectionStats stats) {
  auto pc = std::make_shared<testing::FakePeerConnection>();
  pc->stats = std::move(stats);
  auto peer = std::make_shared<Peer>();
  peer->ID = id;
  peer->PC = rtc::pc::PeerConnectionHandle(pc);
  common::WriterLock lock(sidecar.peersLock);
  sidecar.peers[id] = peer;
  return pc;
}

rtc::pc::ConnectionStats Sent(std::uint64_t packets, rtc::pc::IceConnectionState state) {
  rtc::pc::ConnectionStats stats;
  stats.iceState = state;
  stats.packetsSent = packets;
  stats.bytesSent = packets * 100;
  stats.nackedPacketsReceived = 2;
  return stats;
}

bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsTest, TotalsKeepViewersThatLeftAndPerPeerSeriesNeedTheSetting) {
  Sidecar sidecar;
  AddPeer(sidecar, "a", Sent(10, rtc::pc::IceConnectionState::kConnected));
  AddPeer(sidecar, "b\"", Sent(5, rtc::pc::IceConnectionState::kNew));

  std::string before = renderMetrics(sidecar, false);
  EXPECT_TRUE(Has(before, "sidecar_sent_packets_total 15")) << before;
  EXPECT_TRUE(Has(before, "sidecar_nacked_packets_received_total 4"));
  EXPECT_TRUE(Has(before, "sidecar_peers{state=\"connected\"} 1"));
  EXPECT_TRUE(Has(before, "sidecar_peers{state=\"new\"} 1"));
  EXPECT_EQ(before.find("sidecar_peer_"), std::string::npos);

  sidecar.ClosePeer("a");
  std::string after = renderMetrics(sidecar, true);
  EXPECT_TRUE(Has(after, "sidecar_sent_packets_total 15")) << after;
  EXPECT_TRUE(Has(after, "sidecar_sent_bytes_total 1500"));
  EXPECT_TRUE(Has(after, "sidecar_peers{state=\"connected\"} 0"));
  EXPECT_TRUE(Has(after, "sidecar_peer_sent_packets_total{peer=\"b\\\"\"} 5"));
  EXPECT_EQ(after.find("peer=\"a\""), std::string::npos);
}

TEST(MetricsTest, PeersRouteListsEachPeerSortedById) {
  Sidecar sidecar;
  rtc::pc::ConnectionStats stats = Sent(3, rtc::pc::IceConnectionState::kConnected);
  stats.sendBitrate = 1234.9;
  stats.localCandidate = rtc::pc::CandidateStats{"host", "192.0.2.1", 5000};
  stats.remoteCandidate = rtc::pc::CandidateStats{"prflx", "127.0.0.1", 6000};
  stats.srtpProfile = "SRTP_AEAD_AES_128_GCM";
  stats.streams.push_back({rtc::media::MediaKind::kVideo, 7, true, 0.25, 4, 0.5, 0.002});
  AddPeer(sidecar, "z", Sent(1, rtc::pc::IceConnectionState::kNew));
  AddPeer(sidecar, "m", stats);

  http::Router router;
  registerRoutes(router, sidecar);
  http::Request request;
  request.method = "GET";
  request.target = "/peers";
  request.path = "/peers";
  http::Response response = router.Dispatch(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(
      response.body,
      R"([{"active":false,"bytesSent":300,"iceState":"connected","id":"m","nackedPackets":2,"packetsSent":3,)"
      R"("plis":0,"resendsRefused":0,"retransmittedPackets":0,"selectedCandidatePair":{"local":{"address":"192.0.2.1","port":5000,)"
      R"("type":"host"},"remote":{"address":"127.0.0.1","port":6000,"type":"prflx"}},"sendBitrate":1234,)"
      R"("srtpProfile":"SRTP_AEAD_AES_128_GCM","streams":{"video":{"cumulativeLost":4,"fractionLost":0.25,)"
      R"("jitter":0.5,"reported":true,"roundTripTime":0.002,"ssrc":7}},"videoMode":"full"},)"
      R"({"active":false,"bytesSent":100,"iceState":"new","id":"z","nackedPackets":2,"packetsSent":1,"plis":0,)"
      R"("resendsRefused":0,"retransmittedPackets":0,"selectedCandidatePair":null,"sendBitrate":0,"srtpProfile":"","streams":{},)"
      R"("videoMode":"full"}])"
      "\n");
}

}  // namespace
}  // namespace sidecar
