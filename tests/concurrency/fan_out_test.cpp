#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rtc/pc/peer_connection.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/viewer/viewer.hpp"
#include "service_fixture.hpp"

namespace sidecar::concurrency {
namespace {

constexpr std::uint32_t kVideoSsrc = 11111111;
constexpr std::uint32_t kAudioSsrc = 22222222;

// Stands in for ffmpeg: VP8- and Opus-typed RTP into both ingest ports until stopped, paced so
// that two cores still have room for the threads under test.
class RtpBlaster {
 public:
  RtpBlaster(std::int64_t videoPort, std::int64_t audioPort) : videoPort_(videoPort), audioPort_(audioPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~RtpBlaster() {
    Stop();
    ::close(fd_);
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::array<std::uint8_t, 1000> payload{};
    std::array<std::uint8_t, 1100> wire{};
    for (std::uint16_t seq = 0; !stop_; ++seq) {
      Send(wire, payload, 96, kVideoSsrc, seq, videoPort_);
      Send(wire, payload, 111, kAudioSsrc, seq, audioPort_);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  void Send(std::span<std::uint8_t> wire, std::span<const std::uint8_t> payload, std::uint8_t payloadType,
            std::uint32_t ssrc, std::uint16_t seq, std::int64_t port) {
    rtc::rtp::RtpPacket packet;
    packet.version = 2;
    packet.payloadType = payloadType;
    packet.sequenceNumber = seq;
    packet.timestamp = 3000u * seq + 1;
    packet.ssrc = ssrc;
    packet.payload = payload;
    std::size_t size = rtc::rtp::SerializeRtp(packet, wire);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd_, wire.data(), size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::int64_t videoPort_;
  std::int64_t audioPort_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FanOutTest : public ServiceTest {
 protected:
  // A real viewer answering the service's offer for `id`; the tracks are bound from then on.
  std::shared_ptr<rtc::viewer::Viewer> Answer(const std::string& id, const std::string& offer) {
    auto viewer =
        rtc::viewer::Viewer::Create(viewerLoop_.Context(), boost::asio::ip::make_address("127.0.0.1"));
    EXPECT_TRUE(viewer) << viewer.error().Text();
    if (!viewer) return nullptr;
    auto answer = (*viewer)->AnswerOffer(offer);
    EXPECT_TRUE(answer) << answer.error().Text();
    if (!answer) return nullptr;
    auto applied = service_.SetAnswer(id, *answer);
    EXPECT_TRUE(applied) << applied.error().Text();
    return *viewer;
  }

  static std::uint64_t Received(const rtc::viewer::Viewer& viewer, std::uint8_t payloadType) {
    std::uint64_t total = 0;
    for (const auto& stream : viewer.Stats().streams) {
      if (stream.payloadType == payloadType) total += stream.packets;
    }
    return total;
  }

  rtc::pc::EventLoop viewerLoop_{1};
};

// Peers come, are replaced and go while both ingest threads write every packet to the active
// ones. A connected viewer keeps receiving through it all, and nothing that left stays alive.
TEST_F(FanOutTest, PeersComeReplaceAndGoWhileMediaFlows) {
  RtpBlaster blaster(service_.videoPort, service_.audioPort);

  auto stableOffer = service_.CreatePeer("stable");
  ASSERT_TRUE(stableOffer) << stableOffer.error().Text();
  auto stable = Answer("stable", *stableOffer);
  ASSERT_TRUE(stable);
  ASSERT_TRUE(WaitFor([&] { return Received(*stable, 96) > 0 && Received(*stable, 111) > 0; }))
      << stable->Stats().failure;

  constexpr int kChurners = 2;
  constexpr int kRounds = 20;
  std::vector<std::weak_ptr<Peer>> departed;
  std::mutex departedMu;
  std::vector<std::string> failures;
  std::atomic<bool> churning{true};
  auto remember = [&](const std::shared_ptr<Peer>& peer) {
    std::lock_guard lock(departedMu);
    departed.push_back(peer);
  };
  auto fail = [&](std::string text) {
    std::lock_guard lock(departedMu);
    failures.push_back(std::move(text));
  };

  // Each churner cycles through two ids of its own: create (replacing the last peer there),
  // switch the peer on, and close every third one. Odd rounds also apply a viewer's answer so the
  // tracks gain bindings that the replacement then removes under the writers.
  std::vector<std::thread> churners;
  std::vector<std::shared_ptr<rtc::viewer::Viewer>> viewers[kChurners];
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::string id = "churn-" + std::to_string(t) + "-" + std::to_string(round % 2);
        auto replaced = Registered(id);
        auto offer = service_.CreatePeer(id);
        if (!offer) {
          fail(id + ": " + offer.error().Text());
          continue;
        }
        if (replaced) remember(replaced);
        auto peer = Registered(id);
        if (!peer) {
          fail(id + ": not registered after its creation");
          continue;
        }
        if (round % 2 == 1) viewers[t].push_back(Answer(id, *offer));
        Activate(*peer);
        if (round % 3 == 2) {
          service_.ClosePeer(id);
          remember(peer);
        }
      }
    });
  }
  std::thread reader([&] {
    while (churning) {
      StatsSnapshot stats = service_.GetStats();
      if (stats.peers.count("stable") != 1) fail("stats lost the stable peer");
      if (stats.peerCount != static_cast<std::int64_t>(stats.peers.size())) fail("peer count disagrees");
    }
  });

  std::uint64_t videoBefore = Received(*stable, 96);
  for (auto& t : churners) t.join();
  churning = false;
  reader.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  // The stable viewer kept receiving through the churn on both streams.
  ASSERT_TRUE(WaitFor([&] { return Received(*stable, 96) > videoBefore + 50; }));
  EXPECT_GT(Received(*stable, 111), 0u);
  EXPECT_EQ(stable->Stats().decryptFailures, 0u);
  auto stablePeer = Registered("stable");
  ASSERT_TRUE(stablePeer);
  EXPECT_TRUE(stablePeer->Active);

  blaster.Stop();
  for (int t = 0; t < kChurners; ++t) {
    for (const auto& suffix : {"-0", "-1"}) service_.ClosePeer("churn-" + std::to_string(t) + suffix);
  }
  EXPECT_EQ(service_.GetStats().peerCount, 1);
  EXPECT_GT(service_.videoPktCount.load(), 0u);
  EXPECT_GT(service_.audioPktCount.load(), 0u);
  // Replaced and closed peers let go of their records once their loop work has drained.
  for (const auto& weak : departed) EXPECT_TRUE(WaitFor([&] { return weak.expired(); }));
  for (auto& list : viewers) {
    for (auto& viewer : list) {
      if (viewer) viewer->Close();
    }
  }
  stable->Close();
}

}  // namespace
}  // namespace sidecar::concurrency
