// Hostile peers against the built service while honest viewers watch the same programme: every
// attack runs for a few seconds, and the honest viewers must keep receiving every packet, the
// service must stay up and quiet in its log, and its CPU use is printed per attack.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/random.hpp"
#include "hostile_datagrams.hpp"
#include "http_client.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtcp/picture_loss_indication.hpp"
#include "rtc/rtcp/receiver_report.hpp"
#include "rtc/viewer/viewer.hpp"
#include "sdp_candidates.hpp"
#include "service_process.hpp"
#include "udp_relay.hpp"

namespace hostile {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHonestViewers = 3;
constexpr int kHostileViewers = 2;
// Long enough to see several sender-report and ingest log periods, short enough for ten attacks
// in one ctest run.
constexpr auto kPhase = 3s;
// Attack datagrams are sent in bursts this far apart.
constexpr auto kBurstInterval = 10ms;
// A NACK storm asks for the whole retransmission history (1024 packets) this often per second.
constexpr int kNacksPerSecond = 25;
constexpr int kBurstsPerNack = static_cast<int>(1000ms / kBurstInterval) / kNacksPerSecond;
constexpr std::size_t kHistory = 1024;
// Valid receiver reports one hostile viewer sends per burst: as fast as its relay forwards them,
// some hundred times what an honest receiver sends.
constexpr int kRtcpFloodPerBurst = 500;
// A hostile peer that ends its own connection logs why and its ICE close, once; a per-packet log
// would add thousands of lines.
constexpr std::size_t kMaxOtherLinesPerPhase = 2 * kHostileViewers;
constexpr auto kConnectTimeout = 20s;

std::string SdpAttribute(const std::string& sdp, const std::string& name) {
  std::smatch m;
  if (std::regex_search(sdp, m, std::regex("a=" + name + ":([^\r\n]+)"))) return m[1];
  return {};
}

common::Result<std::uint16_t> FreePort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  ip::udp::endpoint any(ip::make_address("127.0.0.1"), 0);
  if (fd < 0 || ::bind(fd, any.data(), static_cast<socklen_t>(any.size())) != 0) {
    if (fd >= 0) ::close(fd);
    return common::Fail("no free loopback port");
  }
  socklen_t size = static_cast<socklen_t>(any.capacity());
  ::getsockname(fd, any.data(), &size);
  ::close(fd);
  return any.port();
}

// A socket of its own on this machine's address: an attacker the service has never heard of.
class FreshSocket {
 public:
  explicit FreshSocket(const ip::address& local)
      : fd_(::socket(local.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
    ip::udp::endpoint at(local, 0);
    (void)::bind(fd_, at.data(), static_cast<socklen_t>(at.size()));
  }
  ~FreshSocket() { ::close(fd_); }
  FreshSocket(const FreshSocket&) = delete;
  FreshSocket& operator=(const FreshSocket&) = delete;
  void SendTo(std::span<const std::uint8_t> d, const ip::udp::endpoint& to) const {
    (void)::sendto(fd_, d.data(), d.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
  }

 private:
  int fd_;
};

struct Viewer {
  std::string id;
  std::shared_ptr<rtc::viewer::Viewer> viewer;
  ip::udp::endpoint serviceCandidate;  // the service's own socket for this peer
  std::string serviceUfrag;
  std::string servicePassword;
  std::string viewerUfrag;
  std::unique_ptr<UdpRelay> relay;  // hostile viewers only
  std::uint32_t rtcpSsrc = common::RandomU32();
};

enum class Role {
  kHonest,
  kHostile,           // connects cleanly, then attacks
  kGarbageHandshake,  // its relay puts a garbage record in front of each of its handshake flights
};

struct PhaseResult {
  std::string name;
  double cpuPercentOfOneCore = 0;
  std::vector<std::string> otherLines;
};

bool IsCadenceLine(const std::string& line) {
  return line.starts_with("[VIDEO] ") || line.starts_with("[AUDIO] ") || line.starts_with("[SR] ");
}

class HostilePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* binary = std::getenv("SIDECAR_BIN");
    ASSERT_NE(binary, nullptr) << "SIDECAR_BIN names the built service";
    dir_ = std::filesystem::temp_directory_path() / fmt::format("hostile-{}", ::getpid());
    std::filesystem::create_directories(dir_);
    clip_ = (dir_ / "clip.webm").string();
    ASSERT_TRUE(RunToCompletion({"ffmpeg",    "-v",       "error",     "-y",
                                 "-f",        "lavfi",    "-i",        "testsrc2=s=320x180:r=30",
                                 "-f",        "lavfi",    "-i",        "sine=f=440:sample_rate=48000",
                                 "-t",        "6",        "-c:v",      "libvpx",
                                 "-deadline", "realtime", "-cpu-used", "8",
                                 "-b:v",      "300k",     "-c:a",      "libopus",
                                 clip_}));
    auto httpPort = FreePort(SOCK_STREAM);
    auto stunPort = FreePort(SOCK_DGRAM);  // nobody answers there: gathering stays on this machine
    ASSERT_TRUE(httpPort && stunPort);
    httpPort_ = *httpPort;
    auto service = ServiceProcess::Start(binary,
                                         {{"SIDECAR_PORT", std::to_string(httpPort_)},
                                          {"STUN_SERVERS", fmt::format("stun:127.0.0.1:{}", *stunPort)},
                                          {"VIDEO_WIDTH", "320"},
                                          {"VIDEO_HEIGHT", "180"},
                                          {"VIDEO_BITRATE", "300k"}},
                                         (dir_ / "service.log").string());
    ASSERT_TRUE(service) << service.error().Text();
    service_.emplace(std::move(*service));
    ASSERT_TRUE(WaitForLine("[Sidecar] HTTP API listening on :", 10s));
    auto source = HttpRequest(httpPort_, "POST", "/source", nlohmann::json{{"source", clip_}}.dump());
    ASSERT_TRUE(source && source->status == 200)
        << (source ? fmt::format("{} {}", source->status, source->body) : source.error().Text());
    ASSERT_TRUE(WaitForLine("[VIDEO] #3 ", 15s));
    work_ = std::make_unique<Work>(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    for (auto& v : viewers_) v.viewer->Close();
    for (auto& v : hostiles_) v.viewer->Close();
    for (auto& v : spare_) v.viewer->Close();
    std::this_thread::sleep_for(100ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    hostiles_.clear();
    spare_.clear();
    viewers_.clear();
    if (service_) {
      if (::testing::Test::HasFailure()) {
        for (const auto& line : service_->ServiceLines()) std::cerr << "service: " << line << "\n";
      }
      service_->Stop();
      EXPECT_EQ(service_->SanitizerReports(), std::vector<std::string>{});
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  bool WaitForLine(const std::string& prefix, std::chrono::seconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      for (const auto& line : service_->ServiceLines()) {
        if (line.starts_with(prefix)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  common::Result<std::string> CreatePeer(const std::string& id) const {
    auto created = HttpRequest(httpPort_, "POST", "/peer/create", nlohmann::json{{"id", id}}.dump());
    if (!created || created->status != 200) return common::Fail("create peer " + id);
    return nlohmann::json::parse(created->body, nullptr, false).value("sdp", "");
  }

  // Answers the offer (through a relay for hostile viewers) and waits until audio and video flow.
  // An honest viewer's handshake runs while a stranger sprays its service port with garbage.
  common::Result<Viewer> Connect(const std::string& id, const std::string& offer, Role role) {
    auto candidates = UdpIpv4Candidates(offer);
    if (candidates.empty()) return common::Fail("the offer has no UDP IPv4 candidate");
    Viewer v;
    v.id = id;
    v.serviceCandidate = candidates.front();
    v.serviceUfrag = SdpAttribute(offer, "ice-ufrag");
    v.servicePassword = SdpAttribute(offer, "ice-pwd");
    auto viewer = rtc::viewer::Viewer::Create(io_, v.serviceCandidate.address());
    if (!viewer) return common::FailWrapped("viewer", viewer.error());
    v.viewer = *viewer;
    std::string offerForViewer = offer;
    if (role != Role::kHonest) {
      auto relay =
          UdpRelay::Create(v.serviceCandidate.address(), v.serviceCandidate, v.viewer->LocalEndpoint());
      if (!relay) return common::FailWrapped("relay", relay.error());
      v.relay = std::move(*relay);
      auto moved = MoveCandidatesTo(offer, v.relay->ViewerFacing());
      if (!moved) return common::Fail(moved.error());
      offerForViewer = *moved;
      v.relay->SetGarbageBeforeDtls(role == Role::kGarbageHandshake);
    }
    auto answer = v.viewer->AnswerOffer(offerForViewer);
    if (!answer) return common::FailWrapped("answer", answer.error());
    v.viewerUfrag = SdpAttribute(*answer, "ice-ufrag");
    std::string answerForService = *answer;
    if (v.relay) {
      auto moved = MoveCandidatesTo(*answer, v.relay->ServiceFacing());
      if (!moved) return common::Fail(moved.error());
      answerForService = *moved;
    }
    auto applied = HttpRequest(httpPort_, "POST", "/peer/answer",
                               nlohmann::json{{"id", id}, {"sdp", answerForService}}.dump());
    if (!applied || applied->status != 200) return common::Fail("set answer " + id);
    FreshSocket stranger(v.serviceCandidate.address());
    const auto deadline = Clock::now() + kConnectTimeout;
    for (int round = 0; Clock::now() < deadline; ++round) {
      if (role == Role::kHonest) {
        stranger.SendTo(GarbageDtlsRecord(22, 0, round % 2 == 1), v.serviceCandidate);
        stranger.SendTo(GarbageDtlsRecord(22, 1, false), v.serviceCandidate);
        stranger.SendTo(RandomDatagram(), v.serviceCandidate);
      }
      auto stats = v.viewer->Stats();
      if (!stats.failure.empty()) return common::Fail("viewer " + id + ": " + stats.failure);
      if (stats.streams.size() >= 2 &&
          std::ranges::all_of(stats.streams, [](auto& s) { return s.packets > 0; })) {
        return v;
      }
      std::this_thread::sleep_for(5ms);
    }
    return common::Fail("viewer " + id + " received no audio and video");
  }

  // Calls `burst` every kBurstInterval for one phase, then checks the service and samples it.
  PhaseResult RunPhase(const std::string& name, const std::function<void()>& burst) {
    const std::size_t linesBefore = service_->ServiceLines().size();
    const auto before = Honest();
    const auto cpuBefore = service_->CpuTicks();
    const auto start = Clock::now();
    while (Clock::now() - start < kPhase) {
      burst();
      std::this_thread::sleep_for(kBurstInterval);
    }
    const auto cpuAfter = service_->CpuTicks();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    PhaseResult result;
    result.name = name;
    if (cpuBefore && cpuAfter) {
      result.cpuPercentOfOneCore = 100.0 * static_cast<double>(*cpuAfter - *cpuBefore) /
                                   static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
    }
    auto lines = service_->ServiceLines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      if (!IsCadenceLine(lines[i])) result.otherLines.push_back(lines[i]);
    }
    EXPECT_TRUE(service_->Running()) << "service died during " << name;
    auto health = HttpRequest(httpPort_, "GET", "/health");
    EXPECT_TRUE(health && health->status == 200) << "/health after " << name;
    const auto after = Honest();
    for (std::size_t v = 0; v < after.size(); ++v) {
      EXPECT_EQ(after[v].streams.size(), before[v].streams.size()) << viewers_[v].id << " during " << name;
      for (std::size_t s = 0; s < std::min(after[v].streams.size(), before[v].streams.size()); ++s) {
        EXPECT_GT(after[v].streams[s].packets, before[v].streams[s].packets)
            << viewers_[v].id << " stream " << after[v].streams[s].ssrc << " stalled during " << name;
      }
    }
    EXPECT_LE(result.otherLines.size(), kMaxOtherLinesPerPhase) << "log lines during " << name;
    return result;
  }

  std::vector<rtc::viewer::ViewerStats> Honest() const {
    std::vector<rtc::viewer::ViewerStats> out;
    for (const auto& v : viewers_) out.push_back(v.viewer->Stats());
    return out;
  }

  // Every service port a stranger can find: the hostile peers' and the honest viewers'.
  std::vector<ip::udp::endpoint> AllServicePorts() const {
    std::vector<ip::udp::endpoint> out;
    for (const auto& v : viewers_) out.push_back(v.serviceCandidate);
    for (const auto& v : hostiles_) out.push_back(v.serviceCandidate);
    return out;
  }

  // `make()` sent from a stranger to every service port and along each hostile viewer's own path.
  std::function<void()> Everywhere(std::function<Datagram()> make, int perBurst) {
    auto stranger = std::make_shared<FreshSocket>(hostiles_.front().serviceCandidate.address());
    return [this, stranger, make = std::move(make), perBurst] {
      for (int i = 0; i < perBurst; ++i) {
        for (const auto& to : AllServicePorts()) stranger->SendTo(make(), to);
        for (const auto& h : hostiles_) h.relay->SendToService(make());
      }
    };
  }

  // Protected RTCP from each hostile viewer, `make(viewer)` once per hostile viewer per call.
  void SendFromHostiles(const std::function<std::vector<Datagram>(const Viewer&)>& make) {
    for (const auto& h : hostiles_) {
      for (const auto& packet : make(h)) (void)h.viewer->SendRtcp(packet);
    }
  }

  boost::asio::io_context io_;
  using Work = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::unique_ptr<Work> work_;
  std::vector<std::thread> threads_;
  std::filesystem::path dir_;
  std::string clip_;
  std::uint16_t httpPort_ = 0;
  std::optional<ServiceProcess> service_;
  std::vector<Viewer> viewers_;
  std::vector<Viewer> hostiles_;
  std::vector<Viewer> spare_;
};

Datagram Serialize(const rtc::rtcp::Packet& packet) {
  Datagram out(1500);
  out.resize(rtc::rtcp::SerializeCompound(std::span(&packet, 1), out));
  return out;
}

// A generic NACK for the `kHistory` sequence numbers up to the newest the viewer has seen.
Datagram NackWholeHistory(std::uint32_t sender, const rtc::viewer::StreamCounters& stream) {
  std::vector<std::uint16_t> lost(kHistory);
  for (std::size_t i = 0; i < kHistory; ++i) {
    lost[i] = static_cast<std::uint16_t>(stream.lastSequence - (kHistory - 1) + i);
  }
  rtc::rtcp::GenericNack nack{.senderSsrc = sender, .mediaSsrc = stream.ssrc};
  nack.AddLost(lost);
  return Serialize(nack);
}

Datagram Pli(std::uint32_t sender, std::uint32_t media) {
  return Serialize(rtc::rtcp::PictureLossIndication{.senderSsrc = sender, .mediaSsrc = media});
}

// A receiver report as an honest viewer sends it: one block for the stream, nothing lost.
Datagram ReceiverReport(std::uint32_t sender, const rtc::viewer::StreamCounters& stream) {
  rtc::rtcp::ReceiverReport report{.ssrc = sender};
  report.reports[0] =
      rtc::rtcp::ReportBlock{.ssrc = stream.ssrc, .extendedHighestSequence = stream.lastSequence};
  report.reportCount = 1;
  return Serialize(report);
}

TEST_F(HostilePeersTest, HonestViewersLoseNothingWhileHostilePeersAttack) {
  // Peer creation waits for gathering; the creations run side by side.
  std::vector<std::pair<std::string, Role>> peers;
  for (int i = 0; i < kHonestViewers; ++i) peers.emplace_back(fmt::format("honest-{}", i), Role::kHonest);
  for (int i = 0; i < kHostileViewers; ++i) peers.emplace_back(fmt::format("hostile-{}", i), Role::kHostile);
  peers.emplace_back("garbage-handshake", Role::kGarbageHandshake);
  std::vector<std::future<common::Result<std::string>>> offers;
  for (const auto& [id, role] : peers) {
    offers.push_back(std::async(std::launch::async, [this, id] { return CreatePeer(id); }));
  }
  for (std::size_t i = 0; i < peers.size(); ++i) {
    auto offer = offers[i].get();
    ASSERT_TRUE(offer) << offer.error().Text();
    auto v = Connect(peers[i].first, *offer, peers[i].second);
    if (peers[i].second == Role::kGarbageHandshake) {
      // Records from the peer's own address are the peer's: a malformed one may end its handshake.
      std::cout << "garbage-handshake peer: " << (v ? "connected" : v.error().Text()) << "\n";
      if (v) spare_.push_back(std::move(*v));
      continue;
    }
    ASSERT_TRUE(v) << v.error().Text();
    (peers[i].second == Role::kHonest ? viewers_ : hostiles_).push_back(std::move(*v));
  }
  // One real SRTCP packet from each hostile viewer, kept by its relay for tampering and replays.
  SendFromHostiles([](const Viewer& h) {
    return std::vector<Datagram>{Pli(h.rtcpSsrc, h.viewer->Stats().streams[0].ssrc)};
  });
  std::this_thread::sleep_for(200ms);
  for (const auto& h : hostiles_) ASSERT_TRUE(h.relay->LastSrtcpFromViewer()) << h.id << " sent no SRTCP";

  const auto badKey = common::RandomIceChars(24);
  std::vector<PhaseResult> phases;
  phases.push_back(RunPhase("baseline", [] {}));
  phases.push_back(RunPhase("random datagrams", Everywhere(RandomDatagram, 5)));
  auto malformed = std::make_shared<std::size_t>(0);
  phases.push_back(RunPhase("truncated and oversized STUN", Everywhere(
                                                                [malformed] {
                                                                  auto all = MalformedStun();
                                                                  all.push_back(OversizedStun(1600));
                                                                  all.push_back(OversizedStun(9000));
                                                                  return all[(*malformed)++ % all.size()];
                                                                },
                                                                5)));
  phases.push_back(
      RunPhase("STUN with a wrong USERNAME or MESSAGE-INTEGRITY",
               [&, stranger = std::make_shared<FreshSocket>(hostiles_[0].serviceCandidate.address())] {
                 for (const auto& h : hostiles_) {
                   const std::string rightName = h.serviceUfrag + ":" + h.viewerUfrag;
                   for (const auto& request :
                        {BindingRequest("nobody:" + h.viewerUfrag, h.servicePassword, false),
                         BindingRequest(h.viewerUfrag + ":" + h.serviceUfrag, h.servicePassword, false),
                         BindingRequest(rightName, badKey, false), BindingRequest(rightName, badKey, true)}) {
                     h.relay->SendToService(request);
                     stranger->SendTo(request, h.serviceCandidate);
                   }
                 }
                 for (const auto& v : viewers_) {
                   stranger->SendTo(BindingRequest(v.serviceUfrag + ":" + v.viewerUfrag, badKey, false),
                                    v.serviceCandidate);
                 }
               }));
  // Valid credentials from ever new addresses: each is a new peer-reflexive candidate to bound.
  phases.push_back(RunPhase("valid STUN from many new addresses", [&] {
    for (const auto& h : hostiles_) {
      for (int i = 0; i < 4; ++i) {
        FreshSocket(h.serviceCandidate.address())
            .SendTo(BindingRequest(h.serviceUfrag + ":" + h.viewerUfrag, h.servicePassword, false),
                    h.serviceCandidate);
      }
    }
  }));
  phases.push_back(RunPhase("SRTCP with a bad tag", [&] {
    for (const auto& h : hostiles_) {
      auto srtcp = *h.relay->LastSrtcpFromViewer();
      for (int i = 0; i < 5; ++i) h.relay->SendToService(FlipBit(srtcp, -1 - i));  // tag bytes
      h.relay->SendToService(FlipBit(srtcp, 9));                                   // encrypted body
    }
  }));
  phases.push_back(RunPhase("replayed SRTCP", [&] {
    for (const auto& h : hostiles_) {
      auto srtcp = *h.relay->LastSrtcpFromViewer();
      for (int i = 0; i < 10; ++i) h.relay->SendToService(srtcp);
    }
  }));
  phases.push_back(RunPhase("RTCP with lying length fields", [&] {
    SendFromHostiles(
        [](const Viewer& h) { return LyingRtcp(h.rtcpSsrc, h.viewer->Stats().streams[0].ssrc); });
  }));
  int burst = 0;
  phases.push_back(RunPhase("NACK storm over the whole history", [&] {
    if (burst++ % kBurstsPerNack != 0) return;
    SendFromHostiles([](const Viewer& h) {
      std::vector<Datagram> nacks;
      for (const auto& stream : h.viewer->Stats().streams)
        nacks.push_back(NackWholeHistory(h.rtcpSsrc, stream));
      return nacks;
    });
  }));
  phases.push_back(RunPhase("PLI flood", [&] {
    SendFromHostiles([](const Viewer& h) {
      std::vector<Datagram> plis;
      for (int i = 0; i < 3; ++i) {
        for (const auto& stream : h.viewer->Stats().streams) plis.push_back(Pli(h.rtcpSsrc, stream.ssrc));
      }
      return plis;
    });
  }));
  std::uint64_t floodSent = 0;
  phases.push_back(RunPhase("one viewer's valid RTCP at full speed", [&] {
    const Viewer& h = hostiles_.front();
    const Datagram report = ReceiverReport(h.rtcpSsrc, h.viewer->Stats().streams[0]);
    for (int i = 0; i < kRtcpFloodPerBurst; ++i) floodSent += h.viewer->SendRtcp(report) ? 1 : 0;
  }));
  std::cout << fmt::format("RTCP flood: {} packets a second from one viewer\n",
                           floodSent / std::chrono::duration_cast<std::chrono::seconds>(kPhase).count());
  // Last: garbage on a hostile peer's own path may end that peer's DTLS, and with it the attacks above.
  auto dtlsKind = std::make_shared<int>(0);
  phases.push_back(RunPhase("garbage DTLS records after the handshake",
                            Everywhere(
                                [dtlsKind] {
                                  static constexpr std::uint8_t kTypes[] = {20, 21, 22, 23};
                                  int k = (*dtlsKind)++;
                                  return GarbageDtlsRecord(kTypes[k % 4], static_cast<std::uint16_t>(k % 3),
                                                           k % 5 == 0);
                                },
                                5)));
  phases.push_back(RunPhase("after the attacks", [] {}));

  std::cout << "service CPU per phase (% of one core):\n";
  for (const auto& p : phases) {
    std::cout << fmt::format("  {:<50} {:6.1f}%  other log lines: {}\n", p.name, p.cpuPercentOfOneCore,
                             p.otherLines.size());
    for (const auto& line : p.otherLines) std::cout << "      " << line << "\n";
  }
  for (const auto& v : viewers_) {
    auto stats = v.viewer->Stats();
    EXPECT_EQ(stats.decryptFailures, 0u) << v.id;
    EXPECT_EQ(stats.dtlsState, rtc::dtls::State::kConnected) << v.id;
    ASSERT_GE(stats.streams.size(), 2u) << v.id;
    for (const auto& s : stats.streams) {
      std::cout << fmt::format("{} ssrc {} pt {}: {} packets, {} missing\n", v.id, s.ssrc, s.payloadType,
                               s.packets, s.Missing());
      EXPECT_EQ(s.Missing(), 0u) << v.id << " ssrc " << s.ssrc;
    }
  }
  for (const auto& h : hostiles_) {
    auto stats = h.viewer->Stats();
    std::cout << fmt::format(
        "{}: {} decrypt failures (retransmissions its replay window refused), {} SRTCP in\n", h.id,
        stats.decryptFailures, stats.rtcpPackets);
  }
}

}  // namespace
}  // namespace hostile
