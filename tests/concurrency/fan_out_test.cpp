#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/media/local_rtp_track.hpp"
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
    // The timestamp grows with a 32-bit count, so it names each packet of a test run uniquely.
    for (std::uint32_t count = 0; !stop_; ++count) {
      Send(wire, payload, 96, kVideoSsrc, count, videoPort_);
      Send(wire, payload, 111, kAudioSsrc, count, audioPort_);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  void Send(std::span<std::uint8_t> wire, std::span<const std::uint8_t> payload, std::uint8_t payloadType,
            std::uint32_t ssrc, std::uint32_t count, std::int64_t port) {
    rtc::rtp::RtpPacket packet;
    packet.version = 2;
    packet.payloadType = payloadType;
    packet.sequenceNumber = static_cast<std::uint16_t>(count);
    packet.timestamp = 3000u * count + 1;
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

// Stands in for a viewer's secure transport: records the RTP timestamp of every packet a track
// sends, per stream, and counts what arrives after the test marked the peer closed. A slow one
// takes a while per packet, as a real protect and send does, which widens the window in which a
// fan-out that does not fence its writers would still be sending when a close returns.
class StreamRecorder : public rtc::media::RtpTransport {
 public:
  explicit StreamRecorder(bool slow) : slow_(slow) {}

  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    if (length < 12) return;
    if (slow_) std::this_thread::sleep_for(std::chrono::microseconds(50));
    const std::uint32_t timestamp = static_cast<std::uint32_t>(buffer[4]) << 24 |
                                    static_cast<std::uint32_t>(buffer[5]) << 16 |
                                    static_cast<std::uint32_t>(buffer[6]) << 8 | buffer[7];
    std::lock_guard lock(mu_);
    if (closed_) ++late_;
    ((buffer[1] & 0x7f) == 96 ? video_ : audio_).push_back(timestamp);
  }
  void MarkClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  std::vector<std::uint32_t> Video() {
    std::lock_guard lock(mu_);
    return video_;
  }
  std::vector<std::uint32_t> Audio() {
    std::lock_guard lock(mu_);
    return audio_;
  }
  std::size_t Late() {
    std::lock_guard lock(mu_);
    return late_;
  }

 private:
  const bool slow_;
  std::mutex mu_;
  bool closed_ = false;
  std::size_t late_ = 0;
  std::vector<std::uint32_t> video_;
  std::vector<std::uint32_t> audio_;
};

// Empty when `part` is one unbroken run of `whole`, in order; else what breaks it.
std::string RunOf(const std::vector<std::uint32_t>& whole, const std::vector<std::uint32_t>& part) {
  if (part.empty()) return "nothing received";
  auto start = std::find(whole.begin(), whole.end(), part.front());
  if (start == whole.end()) return "a packet the reference peer never got";
  const auto from = static_cast<std::size_t>(start - whole.begin());
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (from + i >= whole.size() || whole[from + i] != part[i]) {
      return "break after " + std::to_string(i) + " of " + std::to_string(part.size()) + " packets";
    }
  }
  return {};
}

// The fan-out with one thread (on the ingest threads) and with several sender threads.
class ShardedFanOutTest : public ServiceTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  // Every thread gets peers from the first, so that several send at once.
  ShardedFanOutTest() : ServiceTest(GetParam(), 1) {}

  // Creates (or replaces) the peer under `id`, records what its tracks send and switches it on.
  std::shared_ptr<StreamRecorder> Join(const std::string& id, bool slow) {
    auto offer = service_.CreatePeer(id);
    EXPECT_TRUE(offer) << offer.error().Text();
    auto peer = Registered(id);
    if (!offer || !peer) return nullptr;
    auto recorder = std::make_shared<StreamRecorder>(slow);
    peer->VideoTrack->Bind({0x5000, 96, nullptr, recorder});
    peer->AudioTrack->Bind({0x6000, 111, nullptr, recorder});
    Activate(*peer);
    return recorder;
  }
};

// Peers are created, replaced and closed from several threads while both streams flow. The
// reference peer, active from before the first packet, gets every packet ingest parsed, in order;
// every other peer gets one unbroken run of them per stream while it is active, and nothing after
// the close or the replacement that removed it has returned.
TEST_P(ShardedFanOutTest, EveryActivePeerGetsEveryPacketInOrderAndAClosedOneNothing) {
  auto reference = Join("reference", false);
  ASSERT_TRUE(reference);
  RtpBlaster blaster(service_.videoPort, service_.audioPort);

  constexpr int kChurners = 3;
  constexpr int kRounds = 12;
  std::mutex mu;
  std::vector<std::shared_ptr<StreamRecorder>> departed;
  std::vector<std::string> failures;
  std::vector<std::thread> churners;
  for (int t = 0; t < kChurners; ++t) {
    churners.emplace_back([&, t] {
      std::shared_ptr<StreamRecorder> previous[2];
      for (int round = 0; round < kRounds; ++round) {
        const int slot = round % 2;
        const std::string id = "churn-" + std::to_string(t) + "-" + std::to_string(slot);
        auto recorder = Join(id, true);  // replaces the peer left under this id two rounds ago
        std::unique_lock lock(mu);
        if (previous[slot]) {
          previous[slot]->MarkClosed();
          departed.push_back(std::move(previous[slot]));
        }
        if (!recorder) {
          failures.push_back(id + ": not created");
          continue;
        }
        previous[slot] = recorder;
        lock.unlock();
        const bool flowing =
            WaitFor([&] { return !recorder->Video().empty() && !recorder->Audio().empty(); });
        if (round % 3 == 2) {
          service_.ClosePeer(id);
          recorder->MarkClosed();
        }
        lock.lock();
        if (!flowing) failures.push_back(id + ": no packets while active");
        if (round % 3 == 2) departed.push_back(std::move(previous[slot]));
      }
      std::lock_guard lock(mu);
      for (auto& recorder : previous) {
        if (recorder) departed.push_back(std::move(recorder));
      }
    });
  }
  for (auto& churner : churners) churner.join();
  blaster.Stop();
  ASSERT_TRUE(failures.empty()) << failures.front();

  // What the churned peers got was parsed before the reference peer catches up with the counters
  // (ingest may still be reading what the blaster sent last).
  ASSERT_EQ(departed.size(), static_cast<std::size_t>(kChurners * kRounds));
  std::vector<std::vector<std::uint32_t>> departedVideo;
  std::vector<std::vector<std::uint32_t>> departedAudio;
  for (const auto& recorder : departed) {
    departedVideo.push_back(recorder->Video());
    departedAudio.push_back(recorder->Audio());
  }
  ASSERT_TRUE(WaitFor([&] {
    return reference->Video().size() == service_.videoPktCount.load() &&
           reference->Audio().size() == service_.audioPktCount.load();
  })) << reference->Video().size()
      << " of " << service_.videoPktCount.load() << " video packets";
  const auto video = reference->Video();
  const auto audio = reference->Audio();
  for (std::size_t i = 1; i < video.size(); ++i)
    ASSERT_LT(video[i - 1], video[i]) << "video out of order at " << i;
  for (std::size_t i = 1; i < audio.size(); ++i)
    ASSERT_LT(audio[i - 1], audio[i]) << "audio out of order at " << i;

  for (std::size_t i = 0; i < departed.size(); ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    EXPECT_EQ(RunOf(video, departedVideo[i]), "");
    EXPECT_EQ(RunOf(audio, departedAudio[i]), "");
    EXPECT_EQ(departed[i]->Late(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, ShardedFanOutTest, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_threads"; });

}  // namespace
}  // namespace sidecar::concurrency
