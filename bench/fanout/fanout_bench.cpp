// Whole-process fan-out load: the built sidecar with a real ffmpeg source, N viewers of our own
// answering stack in this process, and what the sidecar pays per forwarded packet per viewer,
// next to floors: the same SRTP protect and loopback send with none of the service's code, as the
// sending thread's CPU time per packet.
//
//   sendto      one 1200-byte packet per sendto, towards a socket a thread drains (and, at the end,
//               towards one nobody reads, where the kernel drops)
//   sendmmsg    8 packets per sendmmsg, one socket
//   GSO run     one socket, the stream's video frames as the service sends them: a frame's packets
//               (as many on average as the round's viewers received per frame) as one UDP GSO
//               message
//   fan floor   N sockets and contexts, one sender thread per fan-out thread, 8 packets per sendmmsg
//   gso floor   the same N sockets and threads sending what the service sends a viewer per frame:
//               the video run as one GSO message, then the audio packets one message each; of the
//               floors, the closest to the service's own sends (xgso is the ratio to it)
//
//   fanout_bench [--viewers=100,500,1000,2000] [--seconds=10] [--video=WxH] [--service-cores=K]
//                [--fanout-threads=T] [--viewer-threads=V] [--out=DIR] [--sidecar=PATH] [--smoke]
//
// --service-cores pins the service to K cores (default: all of them, unpinned). Prints a table and
// one JSON line and writes them, with a plot, into DIR (build/bench; not with --smoke); exits
// non-zero when a viewer lost a packet, failed to decrypt one or never connected.
#include <fmt/core.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "common/result.hpp"
#include "floor.hpp"
#include "http_client.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/rtp/sequence_number.hpp"
#include "rtc/srtp/profile.hpp"
#include "rtc/viewer/viewer.hpp"

namespace fanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Bounds on waiting, not measurements: a viewer that has not received a packet by then has failed.
constexpr auto kConnectTimeout = 30s;
constexpr auto kStartupTimeout = 10s;
// ffmpeg needs about a second to open the file and send its first packets; the drain lets the
// last packets reach every viewer after the source stops.
constexpr auto kSourceWarmup = 3s;
constexpr auto kDrain = 1500ms;
constexpr int kHttpWorkers = 16;
constexpr int kFloorPackets = 200'000;
// The clip's frame rate, which the service's encode keeps: a second's video packets over it are
// the mean packets of a frame, the length of a GSO run.
constexpr int kClipFps = 30;
// The payload types of the service's offer.
constexpr std::uint8_t kVideoPayloadType = 96;
constexpr std::uint8_t kAudioPayloadType = 111;

struct Options {
  std::vector<int> counts{100, 500, 1000, 2000};
  int seconds = 10;
  std::string sidecar = SIDECAR_BINARY;
  bool smoke = false;
  int serviceCores = 0;   // 0: the service may run on every core
  int fanOutThreads = 0;  // 0: the service's own default
  int viewerThreads = 0;  // 0: the layout's choice
  std::string outDir = BENCH_OUTPUT_DIR;
  // The service's encode size: bitrate (and so packets per second) stays the default 1500k, while
  // a small picture keeps ffmpeg's own CPU from crowding the machine.
  std::string videoSize = "640x360";
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
      options.counts = {2};
      options.seconds = 3;
      options.outDir.clear();
    } else if (arg.starts_with("--viewers=")) {
      options.counts.clear();
      std::string_view list = arg.substr(10);
      while (!list.empty()) {
        const auto comma = list.find(',');
        options.counts.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (arg.starts_with("--seconds=")) {
      options.seconds = std::atoi(std::string(arg.substr(10)).c_str());
    } else if (arg.starts_with("--video=") && arg.find('x') != std::string_view::npos) {
      options.videoSize = std::string(arg.substr(8));
    } else if (arg.starts_with("--service-cores=")) {
      options.serviceCores = std::atoi(std::string(arg.substr(16)).c_str());
    } else if (arg.starts_with("--fanout-threads=")) {
      options.fanOutThreads = std::atoi(std::string(arg.substr(17)).c_str());
    } else if (arg.starts_with("--viewer-threads=")) {
      options.viewerThreads = std::atoi(std::string(arg.substr(17)).c_str());
    } else if (arg.starts_with("--out=")) {
      options.outDir = std::string(arg.substr(6));
    } else if (arg.starts_with("--sidecar=")) {
      options.sidecar = std::string(arg.substr(10));
    } else {
      return std::nullopt;
    }
  }
  if (options.seconds <= 0 || options.counts.empty() || options.serviceCores < 0 ||
      options.fanOutThreads < 0 || options.viewerThreads < 0 ||
      std::any_of(options.counts.begin(), options.counts.end(), [](int n) { return n <= 0; })) {
    return std::nullopt;
  }
  return options;
}

// Which cores each party gets. Pinned, the service takes the first `serviceCores`, ffmpeg the last
// two and the viewers the rest, so neither the encode nor the viewers land on the measured
// process. Unpinned (or when too few cores are left), every party may run anywhere.
struct CpuLayout {
  std::vector<int> sidecar;
  std::vector<int> bench;
  std::vector<int> ffmpeg;
  int viewerThreads = 2;  // the viewers' event loop
};

// `allowed` are the CPU ids this process may run on (under taskset, not necessarily 0..n-1).
CpuLayout LayoutFor(const std::vector<int>& allowed, int serviceCores) {
  CpuLayout layout;
  constexpr int kFfmpegCores = 2;
  const int cores = static_cast<int>(allowed.size());
  if (serviceCores > 0 && serviceCores + kFfmpegCores < cores) {
    const auto at = [&](int index) { return allowed[static_cast<std::size_t>(index)]; };
    for (int i = 0; i < serviceCores; ++i) layout.sidecar.push_back(at(i));
    for (int i = serviceCores; i < cores - kFfmpegCores; ++i) layout.bench.push_back(at(i));
    for (int i = cores - kFfmpegCores; i < cores; ++i) layout.ffmpeg.push_back(at(i));
    layout.viewerThreads = std::max(2, static_cast<int>(layout.bench.size()));
  } else {
    // Sharing every core with the service: two thirds of them for the viewers, whose threads
    // must absorb a key frame sent to thousands at once (half of them fell behind at N = 2000).
    layout.viewerThreads = std::max(2, cores * 2 / 3);
  }
  return layout;
}

std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int cpu : cpus) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

// A port the kernel just handed out on loopback, free again for the child that binds it next.
template <typename Socket>
std::uint16_t FreePort() {
  boost::asio::io_context io;
  Socket socket(io, typename Socket::endpoint_type(boost::asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

void Progress(std::string_view what) {
  static const auto start = Clock::now();
  fmt::print(stderr, "[{:7.1f} s] {}\n", std::chrono::duration<double>(Clock::now() - start).count(), what);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

std::uint64_t TotalPackets(const rtc::viewer::ViewerStats& stats) {
  std::uint64_t total = 0;
  for (const auto& s : stats.streams) total += s.packets;
  return total;
}

// The environment the bench builds: temp dir, clip, STUN server, the service with its source.
class Harness {
 public:
  static common::Result<std::unique_ptr<Harness>> Start(const Options& options, const CpuLayout& layout) {
    auto h = std::unique_ptr<Harness>(new Harness());
    h->options_ = options;
    char pattern[] = "/tmp/fanout_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return common::Fail("mkdtemp failed");
    h->dir_ = pattern;
    auto ffmpeg = FindOnPath("ffmpeg");
    auto turnserver = FindOnPath("turnserver");
    auto taskset = FindOnPath("taskset");
    if (!ffmpeg) return common::Fail(ffmpeg.error());
    if (!turnserver) return common::Fail(turnserver.error());

    // The sample clip: testsrc2 + sine as VP8/Opus webm, which the service loops and re-encodes at
    // its own size and bitrate; a small clip is quick to make.
    const std::string size = "640x360";
    const std::string seconds = options.smoke ? "6" : "20";
    h->clip_ = h->dir_ + "/clip.webm";
    auto encode = ChildProcess::Start({*ffmpeg,
                                       "-hide_banner",
                                       "-loglevel",
                                       "error",
                                       "-y",
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "testsrc2=s=" + size + ":r=" + std::to_string(kClipFps),
                                       "-f",
                                       "lavfi",
                                       "-i",
                                       "sine=f=440:sample_rate=48000",
                                       "-t",
                                       seconds,
                                       "-c:v",
                                       "libvpx",
                                       "-deadline",
                                       "realtime",
                                       "-cpu-used",
                                       "8",
                                       "-b:v",
                                       "1500k",
                                       "-c:a",
                                       "libopus",
                                       h->clip_},
                                      {}, {}, h->dir_ + "/clip.log");
    if (!encode) return common::Fail(encode.error());
    if (encode->Wait() != 0)
      return common::Fail("ffmpeg could not make the clip; see " + h->dir_ + "/clip.log");
    Progress("clip ready");

    // ffmpeg, started by the service, runs through a wrapper that pins it to its own cores.
    std::string ffmpegPath = *ffmpeg;
    if (!layout.ffmpeg.empty() && taskset) {
      ffmpegPath = h->dir_ + "/ffmpeg-pinned";
      std::ofstream wrapper(ffmpegPath);
      wrapper << "#!/bin/sh\nexec " << *taskset << " -c " << CpuList(layout.ffmpeg) << " " << *ffmpeg
              << " \"$@\"\n";
      wrapper.close();
      std::filesystem::permissions(ffmpegPath, std::filesystem::perms::owner_all);
      // The service looks for ffprobe beside its encoder.
      auto ffprobe = FindOnPath("ffprobe");
      if (!ffprobe) return common::Fail(ffprobe.error());
      std::error_code linkError;
      std::filesystem::create_symlink(*ffprobe, h->dir_ + "/ffprobe", linkError);
      if (linkError) return common::Fail("link ffprobe: " + linkError.message());
    }

    const std::uint16_t stunPort = FreePort<boost::asio::ip::udp::socket>();
    auto turn = ChildProcess::Start(
        {*turnserver, "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(stunPort),
         "--stun-only", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--log-file=stdout",
         "--simple-log"},
        {}, layout.ffmpeg, h->dir_ + "/turnserver.log");
    if (!turn) return common::Fail(turn.error());
    h->turn_.emplace(std::move(*turn));

    h->port_ = FreePort<boost::asio::ip::tcp::socket>();
    std::vector<std::string> env{
        "SIDECAR_PORT=" + std::to_string(h->port_),
        "SIDECAR_FANOUT_THREADS=" + (options.fanOutThreads > 0 ? std::to_string(options.fanOutThreads) : ""),
        "STUN_SERVERS=stun:127.0.0.1:" + std::to_string(stunPort), "FFMPEG_PATH=" + ffmpegPath};
    const auto x = options.videoSize.find('x');
    env.push_back("VIDEO_WIDTH=" + options.videoSize.substr(0, x));
    env.push_back("VIDEO_HEIGHT=" + options.videoSize.substr(x + 1));
    auto sidecar = ChildProcess::Start({options.sidecar}, env, layout.sidecar, h->dir_ + "/sidecar.log");
    if (!sidecar) return common::Fail(sidecar.error());
    h->sidecar_.emplace(std::move(*sidecar));
    const auto until = Clock::now() + kStartupTimeout;
    while (true) {
      auto health = HttpRequest(h->port_, "GET", "/health");
      if (health && health->status == 200) break;
      if (Clock::now() > until || !h->sidecar_->Running()) {
        return common::Fail("the sidecar did not come up; see " + h->dir_ + "/sidecar.log");
      }
      std::this_thread::sleep_for(50ms);
    }
    Progress("sidecar up");
    if (auto started = h->StartSource(); !started) return common::Fail(started.error());
    Progress("source running");
    return h;
  }

  ~Harness() {
    sidecar_.reset();
    turn_.reset();
    if (!dir_.empty() && !keepDir_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  common::Status StartSource() {
    auto reply = Post("/source", Json{{"source", clip_}});
    if (!reply) return common::Fail(reply.error());
    std::this_thread::sleep_for(kSourceWarmup);
    return {};
  }
  common::Status StopSource() {
    auto reply = Post("/source/stop", Json::object());
    if (!reply) return common::Fail(reply.error());
    return {};
  }

  common::Result<HttpReply> Post(const std::string& target, const Json& body) {
    auto reply = HttpRequest(port_, "POST", target, body.dump());
    if (!reply) return reply;
    if (reply->status != 200) {
      return common::Fail("POST " + target + ": " + std::to_string(reply->status) + " " + reply->body);
    }
    return reply;
  }

  pid_t SidecarPid() const { return sidecar_->Pid(); }
  bool SidecarRunning() const { return sidecar_->Running(); }
  // Keeps the logs for a failed run.
  void Keep() { keepDir_ = true; }
  const std::string& Dir() const { return dir_; }

 private:
  Harness() = default;
  Options options_;
  std::string dir_;
  std::string clip_;
  std::uint16_t port_ = 0;
  std::optional<ChildProcess> turn_;
  std::optional<ChildProcess> sidecar_;
  bool keepDir_ = false;
};

struct Baseline {
  double cpuNsPerSecond = 0;  // the service's CPU with the source running and no viewers
  std::uint64_t rssBytes = 0;
};

struct RoundResult {
  int viewers = 0;
  int connected = 0;
  double cpuNsPerPacketViewer = 0;
  double marginalNsPerPacketViewer = 0;
  // The one-socket SRTP + sendto floor, measured right before and right after the round (a shared
  // host's speed drifts within minutes); 0 where a measure failed.
  double sendtoFloorBeforeNs = 0, sendtoFloorAfterNs = 0;
  double fanOutFloorNs = 0;  // the N-socket floor at this round's N, measured right after it
  // The stream as the viewers received it in the window: packets per video frame (the service's
  // GSO run) and audio packets per video frame; and the N-socket floor sending that shape.
  double videoRun = 0;
  double audioPerFrame = 0;
  double gsoFanOutFloorNs = 0;
  double rssPerViewerKiB = 0;
  double packetsPerSecond = 0;
  std::uint64_t forwardedPackets = 0;  // viewer-packets in the window
  std::uint64_t lost = 0;
  // Equal per-viewer losses point upstream of the fan-out (the ingest); unequal ones at the
  // per-viewer path.
  std::uint64_t lostMinPerViewer = 0;
  std::uint64_t lostMaxPerViewer = 0;
  std::uint64_t decryptFailures = 0;
  std::uint64_t rtcpDecryptFailures = 0;
  std::string decryptError;
  int tailMismatches = 0;  // viewers whose last packet is not the stream's last
  std::uint16_t srtpProfile = 0;
  double createMsP50 = 0, createMsMax = 0;
  double answerToFirstMsP50 = 0, answerToFirstMsMax = 0;
  double createToFirstMsP50 = 0, createToFirstMsMax = 0;
  // The viewers' side: how busy their loop threads were, and datagrams the kernel dropped at their
  // full receive buffers in the window (a viewer that cannot keep up shows here).
  double viewerBusy = 0;
  std::uint64_t receiveBufferDrops = 0;
  std::string error;

  // The round's sendto floor: the mean of the two measures, or the one that succeeded.
  double SendtoFloorNs() const {
    if (sendtoFloorBeforeNs > 0 && sendtoFloorAfterNs > 0)
      return (sendtoFloorBeforeNs + sendtoFloorAfterNs) / 2;
    return std::max(sendtoFloorBeforeNs, sendtoFloorAfterNs);
  }
  // The service's CPU per packet per viewer against each floor; 0 where the floor is missing.
  double RatioToSendtoFloor() const { return RatioTo(SendtoFloorNs()); }
  double RatioToFanOutFloor() const { return RatioTo(fanOutFloorNs); }
  double RatioToGsoFanOutFloor() const { return RatioTo(gsoFanOutFloorNs); }

  double RatioTo(double floorNs) const { return floorNs > 0 ? cpuNsPerPacketViewer / floorNs : 0.0; }

  bool ViewersKeptUp() const { return viewerBusy < 0.7 && receiveBufferDrops == 0; }

  bool Clean() const {
    return error.empty() && connected == viewers && lost == 0 && decryptFailures == 0 && tailMismatches == 0;
  }
};

common::Result<Baseline> MeasureBaseline(Harness& harness, std::chrono::seconds window) {
  auto before = SampleProcess(harness.SidecarPid());
  std::this_thread::sleep_for(window);
  auto after = SampleProcess(harness.SidecarPid());
  if (!before || !after) return common::Fail("cannot read the sidecar's /proc entries");
  Baseline base;
  base.cpuNsPerSecond = static_cast<double>((after->threadsCpu - before->threadsCpu).count()) /
                        std::chrono::duration<double>(window).count();
  base.rssBytes = after->rssBytes;
  return base;
}

// Datagrams the kernel dropped at the full receive buffers of this process's own UDP sockets, the
// viewers' (the drops column of /proc/net/udp, for the socket inodes among /proc/self/fd).
std::uint64_t OwnUdpReceiveDrops() {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> columns;
      for (std::string field; fields >> field;) columns.push_back(field);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (columns.size() >= 13 && inodes.contains(columns[9])) drops += std::stoull(columns[12]);
    }
  }
  return drops;
}

class Round {
 public:
  Round(Harness& harness, rtc::pc::EventLoop& loop, int viewerThreads,
        std::shared_ptr<const rtc::dtls::Certificate> certificate, int round, int viewers)
      : harness_(harness),
        loop_(loop),
        viewerThreads_(viewerThreads),
        certificate_(std::move(certificate)),
        round_(round),
        slots_(viewers) {}

  RoundResult Run(const Baseline& base, std::chrono::seconds window) {
    RoundResult result;
    result.viewers = static_cast<int>(slots_.size());
    Connect();
    Progress(fmt::format("{} viewers answered", slots_.size()));
    WaitForFirstPackets();
    for (const auto& slot : slots_) {
      if (!slot.error.empty() && result.error.empty()) result.error = slot.error;
      if (slot.viewer && slot.viewer->Stats().firstPacketAt) ++result.connected;
    }
    if (result.connected == result.viewers) Measure(base, window, result);
    Summarise(result);
    Close();
    Progress("viewers closed");
    return result;
  }

 private:
  struct Slot {
    std::string id;
    std::shared_ptr<rtc::viewer::Viewer> viewer;
    Clock::time_point createSent{};
    Clock::time_point createReplied{};
    Clock::time_point answerSent{};
    std::string error;
  };

  void ForEachInParallel(const std::function<void(Slot&)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    const int count = std::min<int>(kHttpWorkers, static_cast<int>(slots_.size()));
    for (int w = 0; w < count; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next++) < slots_.size();) work(slots_[i]);
      });
    }
    for (auto& t : workers) t.join();
  }

  void Connect() {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].id = fmt::format("bench-{}-{}", round_, i);
    ForEachInParallel([this](Slot& slot) {
      rtc::viewer::ViewerOptions options;
      options.certificate = certificate_;
      auto viewer = rtc::viewer::Viewer::Create(loop_.Context(), boost::asio::ip::make_address("127.0.0.1"),
                                                std::move(options));
      if (!viewer) return void(slot.error = viewer.error().Text());
      slot.viewer = *viewer;
      slot.createSent = Clock::now();
      auto offer = harness_.Post("/peer/create", Json{{"id", slot.id}});
      slot.createReplied = Clock::now();
      if (!offer) return void(slot.error = offer.error().Text());
      std::string sdp;
      try {
        sdp = Json::parse(offer->body).at("sdp").get<std::string>();
      } catch (const Json::exception& e) {
        return void(slot.error = std::string("create reply: ") + e.what());
      }
      auto answer = slot.viewer->AnswerOffer(sdp);
      if (!answer) return void(slot.error = answer.error().Text());
      slot.answerSent = Clock::now();
      auto applied = harness_.Post("/peer/answer", Json{{"id", slot.id}, {"sdp", *answer}});
      if (!applied) slot.error = applied.error().Text();
    });
  }

  void WaitForFirstPackets() {
    const auto until = Clock::now() + kConnectTimeout;
    while (Clock::now() < until) {
      const bool all = std::all_of(slots_.begin(), slots_.end(), [](const Slot& s) {
        return !s.viewer || !s.error.empty() || s.viewer->Stats().firstPacketAt.has_value();
      });
      if (all) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::uint64_t ViewerPackets() const {
    std::uint64_t total = 0;
    for (const auto& slot : slots_) total += TotalPackets(slot.viewer->Stats());
    return total;
  }

  std::map<std::uint8_t, std::uint64_t> ViewerPacketsByPayloadType() const {
    std::map<std::uint8_t, std::uint64_t> total;
    for (const auto& slot : slots_) {
      for (const auto& s : slot.viewer->Stats().streams) total[s.payloadType] += s.packets;
    }
    return total;
  }

  void Measure(const Baseline& base, std::chrono::seconds window, RoundResult& result) {
    // Let the connect burst (DTLS handshakes, first keyframe requests) pass before measuring.
    std::this_thread::sleep_for(1s);
    const auto before = SampleProcess(harness_.SidecarPid());
    const auto viewersBefore = SampleProcess(::getpid());
    const std::uint64_t dropsBefore = OwnUdpReceiveDrops();
    const std::uint64_t packetsBefore = ViewerPackets();
    auto byTypeBefore = ViewerPacketsByPayloadType();
    const auto start = Clock::now();
    // One progress line a second shows whether the source itself kept its pace.
    std::uint64_t previous = packetsBefore;
    for (auto tick = start + 1s; tick <= start + window; tick += 1s) {
      std::this_thread::sleep_until(tick);
      const std::uint64_t now = ViewerPackets();
      Progress(fmt::format("  {} packets/s per viewer", (now - previous) / slots_.size()));
      previous = now;
    }
    const auto after = SampleProcess(harness_.SidecarPid());
    const auto viewersAfter = SampleProcess(::getpid());
    result.receiveBufferDrops = OwnUdpReceiveDrops() - dropsBefore;
    const std::uint64_t packetsAfter = ViewerPackets();
    auto byTypeAfter = ViewerPacketsByPayloadType();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double frames = kClipFps * seconds * static_cast<double>(slots_.size());
    const auto received = [&](std::uint8_t type) {
      return static_cast<double>(byTypeAfter[type] - byTypeBefore[type]);
    };
    result.videoRun = received(kVideoPayloadType) / frames;
    result.audioPerFrame = received(kAudioPayloadType) / frames;
    if (viewersBefore && viewersAfter) {
      result.viewerBusy = static_cast<double>((viewersAfter->cpu - viewersBefore->cpu).count()) / 1e9 /
                          seconds / viewerThreads_;
    }
    if (!before || !after) {
      result.error = "cannot read the sidecar's /proc entries";
      return;
    }
    const double cpuNs = static_cast<double>((after->threadsCpu - before->threadsCpu).count());
    result.forwardedPackets = packetsAfter - packetsBefore;
    const double packets = static_cast<double>(std::max<std::uint64_t>(result.forwardedPackets, 1));
    result.cpuNsPerPacketViewer = cpuNs / packets;
    result.marginalNsPerPacketViewer = (cpuNs - base.cpuNsPerSecond * seconds) / packets;
    result.packetsPerSecond = static_cast<double>(result.forwardedPackets) / seconds;
    const double grown = static_cast<double>(after->rssBytes) - static_cast<double>(base.rssBytes);
    result.rssPerViewerKiB = grown / 1024.0 / static_cast<double>(slots_.size());

    // Every viewer must end on the stream's last packet: stop the source and let the tail arrive.
    if (auto stopped = harness_.StopSource(); !stopped) result.error = stopped.error().Text();
    std::this_thread::sleep_for(kDrain);
  }

  void Summarise(RoundResult& result) const {
    std::vector<double> create, answerToFirst, createToFirst;
    std::map<std::uint8_t, std::uint16_t> newest;  // per payload type, across viewers
    std::vector<rtc::viewer::ViewerStats> all;
    for (const auto& slot : slots_) {
      if (!slot.viewer) continue;
      all.push_back(slot.viewer->Stats());
      const auto& stats = all.back();
      if (slot.createReplied > slot.createSent) create.push_back(Ms(slot.createReplied - slot.createSent));
      if (stats.firstPacketAt) {
        answerToFirst.push_back(Ms(*stats.firstPacketAt - slot.answerSent));
        createToFirst.push_back(Ms(*stats.firstPacketAt - slot.createSent));
      }
      result.decryptFailures += stats.decryptFailures;
      result.rtcpDecryptFailures += stats.rtcpDecryptFailures;
      if (!stats.lastDecryptError.empty()) result.decryptError = stats.lastDecryptError;
      if (stats.srtpProfile != 0) result.srtpProfile = stats.srtpProfile;
      std::uint64_t lost = 0;
      for (const auto& s : stats.streams) lost += s.Missing();
      result.lost += lost;
      result.lostMinPerViewer = all.size() == 1 ? lost : std::min(result.lostMinPerViewer, lost);
      result.lostMaxPerViewer = std::max(result.lostMaxPerViewer, lost);
      for (const auto& s : stats.streams) {
        auto [it, inserted] = newest.emplace(s.payloadType, s.lastSequence);
        if (!inserted && rtc::rtp::SequenceNewer(s.lastSequence, it->second)) it->second = s.lastSequence;
      }
    }
    for (const auto& stats : all) {
      const bool behind = std::any_of(stats.streams.begin(), stats.streams.end(),
                                      [&](const auto& s) { return s.lastSequence != newest[s.payloadType]; });
      if (behind || stats.streams.size() < newest.size()) ++result.tailMismatches;
    }
    result.createMsP50 = Percentile(create, 0.5);
    result.createMsMax = Percentile(create, 1.0);
    result.answerToFirstMsP50 = Percentile(answerToFirst, 0.5);
    result.answerToFirstMsMax = Percentile(answerToFirst, 1.0);
    result.createToFirstMsP50 = Percentile(createToFirst, 0.5);
    result.createToFirstMsMax = Percentile(createToFirst, 1.0);
  }

  void Close() {
    ForEachInParallel([this](Slot& slot) {
      (void)harness_.Post("/peer/close", Json{{"id", slot.id}});
      if (slot.viewer) slot.viewer->Close();
    });
  }

  Harness& harness_;
  rtc::pc::EventLoop& loop_;
  int viewerThreads_;
  std::shared_ptr<const rtc::dtls::Certificate> certificate_;
  int round_;
  std::vector<Slot> slots_;
};

// SRTP protect + send of 1200 bytes, per packet.
struct Floor {
  double fullNs = 0;      // sendto towards a socket nobody reads
  double readingNs = 0;   // sendto towards a socket a thread drains, as a viewer's is
  double batchedNs = 0;   // sendmmsg of 8 at a time towards a drained socket
  double gsoRun = 0;      // the rounds' mean packets per video frame
  double gsoNs = 0;       // GSO runs of that mean length towards a drained socket
  int fanOutThreads = 0;  // senders of the per-round N-socket floors
};

std::string Table(int cores, const Options& options, const Floor& floor,
                  const std::vector<RoundResult>& results) {
  std::string out = fmt::format(
      "\nfan-out, service on {}; floors at the end (SRTP protect + send, 1200 B): sendto {:.0f} ns/packet "
      "delivered, sendmmsg {:.0f}, GSO runs of {:.1f} {:.0f}, sendto {:.0f} dropped at a full receiver.\n"
      "Per round: floor = SRTP + sendto delivered, the mean of right before and right after it (xfloor "
      "against it), fan floor = the\nsame protect + sendmmsg over N sockets and contexts by the fan-out's {} "
      "threads, right after it (xfan against it), gso floor = the\nsame N sockets sending the stream's shape "
      "(run: video packets per frame as one GSO message, then the audio ones singly; xgso against it)\n",
      options.serviceCores > 0 ? fmt::format("{} of {} cores", options.serviceCores, cores)
                               : fmt::format("all {} cores", cores),
      floor.readingNs, floor.batchedNs, floor.gsoRun, floor.gsoNs, floor.fullNs, floor.fanOutThreads);
  out += fmt::format(
      "{:>7} {:>10} {:>10} {:>6} {:>7} {:>9} {:>6} {:>4} {:>9} {:>6} {:>9} {:>10} {:>13} {:>15} {:>6} {:>8} "
      "{:>6} {:>9} {:>8}\n",
      "viewers", "ns/pkt/vwr", "marginal", "floor", "xfloor", "fan floor", "xfan", "run", "gso floor", "xgso",
      "KiB/vwr", "pkts/s", "create ms", "answer->1st ms", "lost", "decrypt", "tail", "vwr busy", "rcvbuf");
  for (const auto& r : results) {
    out += fmt::format(
        "{:>7} {:>10.0f} {:>10.0f} {:>6.0f} {:>7.2f} {:>9.0f} {:>6.2f} {:>4.1f} {:>9.0f} {:>6.2f} {:>9.0f} "
        "{:>10.0f} {:>6.1f}/{:<6.1f} {:>7.1f}/{:<7.1f} {:>6} {:>8} {:>6} {:>8.0f}% {:>8}{}\n",
        r.viewers, r.cpuNsPerPacketViewer, r.marginalNsPerPacketViewer, r.SendtoFloorNs(),
        r.RatioToSendtoFloor(), r.fanOutFloorNs, r.RatioToFanOutFloor(), r.videoRun, r.gsoFanOutFloorNs,
        r.RatioToGsoFanOutFloor(), r.rssPerViewerKiB, r.packetsPerSecond, r.createMsP50, r.createMsMax,
        r.answerToFirstMsP50, r.answerToFirstMsMax, r.lost, r.decryptFailures, r.tailMismatches,
        r.viewerBusy * 100, r.receiveBufferDrops,
        r.connected == r.viewers ? "" : fmt::format("  ({} connected)", r.connected));
    if (!r.error.empty()) out += fmt::format("        error: {}\n", r.error);
    if (r.lost > 0)
      out += fmt::format("        lost per viewer: {} to {}\n", r.lostMinPerViewer, r.lostMaxPerViewer);
    if (!r.ViewersKeptUp()) out += "        the viewers may be the bottleneck of this round\n";
    if (r.decryptFailures > 0) {
      out += fmt::format("        decrypt failures: {} (SRTCP {}), last: {}\n", r.decryptFailures,
                         r.rtcpDecryptFailures, r.decryptError);
    }
  }
  out +=
      "(create and answer->1st: median/max; marginal: less the no-viewer ingest CPU; vwr busy: the viewers'\n"
      " loop threads, rcvbuf: datagrams dropped at the viewers' full receive buffers in the window)\n";
  return out;
}

Json ToJson(int cores, const Options& options, const Floor& floor, const Baseline& base,
            const std::vector<RoundResult>& results) {
  Json rounds = Json::array();
  for (const auto& r : results) {
    rounds.push_back({{"viewers", r.viewers},
                      {"connected", r.connected},
                      {"cpu_ns_per_packet_viewer", r.cpuNsPerPacketViewer},
                      {"marginal_ns_per_packet_viewer", r.marginalNsPerPacketViewer},
                      {"floor_ns_per_packet", r.SendtoFloorNs()},
                      {"floor_before_ns_per_packet", r.sendtoFloorBeforeNs},
                      {"floor_after_ns_per_packet", r.sendtoFloorAfterNs},
                      {"ratio_to_floor", r.RatioToSendtoFloor()},
                      {"fanout_floor_ns_per_packet_viewer", r.fanOutFloorNs},
                      {"ratio_to_fanout_floor", r.RatioToFanOutFloor()},
                      {"video_packets_per_frame", r.videoRun},
                      {"audio_packets_per_frame", r.audioPerFrame},
                      {"gso_fanout_floor_ns_per_packet_viewer", r.gsoFanOutFloorNs},
                      {"ratio_to_gso_fanout_floor", r.RatioToGsoFanOutFloor()},
                      {"rss_per_viewer_kib", r.rssPerViewerKiB},
                      {"packets_per_second_out", r.packetsPerSecond},
                      {"forwarded_viewer_packets", r.forwardedPackets},
                      {"create_ms_p50", r.createMsP50},
                      {"create_ms_max", r.createMsMax},
                      {"answer_to_first_packet_ms_p50", r.answerToFirstMsP50},
                      {"answer_to_first_packet_ms_max", r.answerToFirstMsMax},
                      {"create_to_first_packet_ms_p50", r.createToFirstMsP50},
                      {"create_to_first_packet_ms_max", r.createToFirstMsMax},
                      {"lost", r.lost},
                      {"lost_min_per_viewer", r.lostMinPerViewer},
                      {"lost_max_per_viewer", r.lostMaxPerViewer},
                      {"decrypt_failures", r.decryptFailures},
                      {"rtcp_decrypt_failures", r.rtcpDecryptFailures},
                      {"decrypt_error", r.decryptError},
                      {"tail_mismatches", r.tailMismatches},
                      {"viewer_busy", r.viewerBusy},
                      {"receive_buffer_drops", r.receiveBufferDrops},
                      {"viewers_kept_up", r.ViewersKeptUp()},
                      {"srtp_profile", r.srtpProfile},
                      {"error", r.error}});
  }
  return {{"bench", "fanout"},
          {"cores", cores},
          {"service_cores", options.serviceCores > 0 ? options.serviceCores : cores},
          {"floor_ns_per_packet", floor.readingNs},
          {"floor_sendmmsg_ns_per_packet", floor.batchedNs},
          {"floor_gso_run_packets", floor.gsoRun},
          {"floor_gso_ns_per_packet", floor.gsoNs},
          {"floor_full_receiver_ns_per_packet", floor.fullNs},
          {"fanout_floor_threads", floor.fanOutThreads},
          {"baseline_cpu_ns_per_second", base.cpuNsPerSecond},
          {"baseline_rss_bytes", base.rssBytes},
          {"rounds", rounds}};
}

// The table, the JSON line, the data and a gnuplot plot (PNG) of CPU per packet per viewer and
// loss against N next to the floors, under one name per core setting.
void WriteOutputs(const Options& options, const Floor& floor, const std::string& table, const Json& json,
                  const std::vector<RoundResult>& results) {
  std::error_code error;
  std::filesystem::create_directories(options.outDir, error);
  const std::string name = options.outDir + "/fanout" +
                           (options.serviceCores > 0 ? fmt::format("-{}cores", options.serviceCores) : "");
  std::ofstream(name + ".txt") << table;
  std::ofstream(name + ".json") << json.dump() << "\n";
  {
    std::ofstream data(name + ".dat");
    data
        << "# viewers ns_per_packet_viewer lost floor_sendto (around each round) floor_sendmmsg (at the end) "
           "fanout_floor (after each round) gso_fanout_floor (after each round)\n";
    for (const auto& r : results) {
      data << fmt::format("{} {:.1f} {} {:.1f} {:.1f} {:.1f} {:.1f}\n", r.viewers, r.cpuNsPerPacketViewer,
                          r.lost, r.SendtoFloorNs(), floor.batchedNs, r.fanOutFloorNs, r.gsoFanOutFloorNs);
    }
  }
  {
    std::ofstream plot(name + ".gp");
    plot << "set terminal pngcairo size 900,500\n"
         << "set output '" << name << ".png'\n"
         << "set title 'fan-out: CPU per packet per viewer and loss against N'\n"
         << "set xlabel 'viewers'\nset ylabel 'ns per packet per viewer'\nset y2label 'packets lost'\n"
         << "set ytics nomirror\nset y2tics\nset yrange [0:*]\nset y2range [0:*]\nset key top left\n"
         << "plot '" << name << ".dat' using 1:2 with linespoints title 'service', "
         << "'' using 1:4 with linespoints dashtype 2 title 'floor: SRTP + sendto (around each round)', "
         << "'' using 1:5 with lines dashtype 3 title 'floor: SRTP + sendmmsg (at the end)', "
         << "'' using 1:6 with linespoints dashtype 4 title 'floor: SRTP + sendmmsg over N sockets', "
         << "'' using 1:7 with linespoints dashtype 5 title 'floor: SRTP + the stream in GSO runs over N "
            "sockets', "
         << "'' using 1:3 axes x1y2 with linespoints title 'lost (right axis)'\n";
  }
  auto gnuplot = FindOnPath("gnuplot");
  if (!gnuplot) {
    fmt::print(stderr, "fanout_bench: no plot: {}\n", gnuplot.error().Text());
    return;
  }
  auto child = ChildProcess::Start({*gnuplot, name + ".gp"}, {}, {}, name + ".gnuplot.log");
  if (!child || child->Wait() != 0)
    fmt::print(stderr, "fanout_bench: gnuplot failed; see {}.gnuplot.log\n", name);
  else
    fmt::print(stderr, "fanout_bench: wrote {}.txt, .json and .png\n", name);
}

int Run(const Options& options) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const int cores = CPU_COUNT(&set);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) allowed.push_back(cpu);
  }
  CpuLayout layout = LayoutFor(allowed, options.serviceCores);
  if (options.viewerThreads > 0) layout.viewerThreads = options.viewerThreads;
  if (!layout.bench.empty()) {
    cpu_set_t bench;
    CPU_ZERO(&bench);
    for (int cpu : layout.bench) CPU_SET(cpu, &bench);
    sched_setaffinity(0, sizeof bench, &bench);
  }
  auto certificate = rtc::dtls::Certificate::Generate();
  if (!certificate) return fmt::print(stderr, "{}\n", certificate.error().Text()), 2;
  auto harness = Harness::Start(options, layout);
  if (!harness) return fmt::print(stderr, "fanout_bench: {}\n", harness.error().Text()), 2;
  auto base = MeasureBaseline(**harness, std::chrono::seconds(std::min(options.seconds, 5)));
  if (!base) return fmt::print(stderr, "fanout_bench: {}\n", base.error().Text()), 2;

  // The best of three runs each, as a floor is a lower bound.
  const auto bestFloor = [&](rtc::srtp::Profile profile, FloorReceiver receiver, FloorSend send,
                             double gsoRun = 1) {
    double best = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto floor = MeasureProtectAndSendFloor(profile, options.smoke ? kFloorPackets / 10 : kFloorPackets,
                                              receiver, send, gsoRun);
      if (!floor) break;
      const auto ns = static_cast<double>(floor->count());
      best = best == 0 ? ns : std::min(best, ns);
    }
    return best;
  };
  const auto profileOf = [](const RoundResult& r) {
    return rtc::srtp::ProfileFromId(r.srtpProfile == 0 ? 0x0007 : r.srtpProfile)
        .value_or(rtc::srtp::Profile::kAeadAes128Gcm);
  };
  // The viewers negotiate the same SRTP profile every round; before the first, its default.
  const auto negotiatedProfile = [&](const std::vector<RoundResult>& done) {
    return profileOf(done.empty() ? RoundResult{} : done.front());
  };
  // As many senders as the service's fan-out runs (its default: one per two of its cores, 1 to 8).
  const int serviceCpus = layout.sidecar.empty() ? cores : static_cast<int>(layout.sidecar.size());
  const int fanOutThreads =
      options.fanOutThreads > 0 ? options.fanOutThreads : std::clamp(serviceCpus / 2, 1, 8);
  // Next to its round, so that a machine whose speed drifts (a shared host) is measured against
  // itself; the sendto floor on both sides of it.
  const auto measureFloors = [&](RoundResult& r, double before) {
    r.sendtoFloorBeforeNs = before;
    r.sendtoFloorAfterNs = bestFloor(profileOf(r), FloorReceiver::kReading, FloorSend::kSendto);
    FanOutFloorShape shape{.viewers = r.viewers,
                           .threads = fanOutThreads,
                           .duration = std::chrono::milliseconds(options.smoke ? 300 : 2000),
                           .senderCpus = layout.sidecar};
    if (auto ns = MeasureFanOutFloor(profileOf(r), shape)) {
      r.fanOutFloorNs = static_cast<double>(ns->count());
    } else {
      fmt::print(stderr, "fanout_bench: N-socket floor at {}: {}\n", r.viewers, ns.error().Text());
    }
    if (r.videoRun <= 0) return;  // the round measured nothing
    shape.videoRun = r.videoRun;
    shape.audioPerFrame = r.audioPerFrame;
    if (auto ns = MeasureFanOutFloor(profileOf(r), shape)) {
      r.gsoFanOutFloorNs = static_cast<double>(ns->count());
    } else {
      fmt::print(stderr, "fanout_bench: N-socket GSO floor at {}: {}\n", r.viewers, ns.error().Text());
    }
  };

  rtc::pc::EventLoop loop(static_cast<unsigned>(layout.viewerThreads));
  std::vector<RoundResult> results;
  bool clean = true;
  for (std::size_t i = 0; i < options.counts.size(); ++i) {
    if (i > 0) {
      if (auto started = (*harness)->StartSource(); !started) {
        fmt::print(stderr, "fanout_bench: {}\n", started.error().Text());
        clean = false;
        break;
      }
    }
    const double floorBefore =
        bestFloor(negotiatedProfile(results), FloorReceiver::kReading, FloorSend::kSendto);
    Round round(**harness, loop, layout.viewerThreads, *certificate, static_cast<int>(i), options.counts[i]);
    results.push_back(round.Run(*base, std::chrono::seconds(options.seconds)));
    clean = clean && results.back().Clean();
    measureFloors(results.back(), floorBefore);
    Progress(fmt::format("round {}: {} viewers done", i, options.counts[i]));
    if (!(*harness)->SidecarRunning()) {
      fmt::print(stderr, "fanout_bench: the sidecar exited; see {}\n", (*harness)->Dir());
      clean = false;
      break;
    }
  }

  const auto profile = negotiatedProfile(results);
  // The GSO floor at the rounds' mean run (a key frame-heavy stream has longer ones).
  std::vector<double> runs;
  for (const auto& r : results) {
    if (r.videoRun > 0) runs.push_back(r.videoRun);
  }
  const double gsoRun =
      runs.empty() ? 1 : std::accumulate(runs.begin(), runs.end(), 0.0) / static_cast<double>(runs.size());
  const Floor floor{bestFloor(profile, FloorReceiver::kFull, FloorSend::kSendto),
                    bestFloor(profile, FloorReceiver::kReading, FloorSend::kSendto),
                    bestFloor(profile, FloorReceiver::kReading, FloorSend::kSendmmsg),
                    gsoRun,
                    bestFloor(profile, FloorReceiver::kReading, FloorSend::kGsoRun, gsoRun),
                    fanOutThreads};
  const std::string table = Table(cores, options, floor, results);
  const Json json = ToJson(cores, options, floor, *base, results);
  fmt::print("{}{}\n", table, json.dump());
  std::fflush(stdout);  // before the notes on stderr, which would land inside a redirected JSON line
  if (!options.outDir.empty()) WriteOutputs(options, floor, table, json, results);
  if (!clean) {
    (*harness)->Keep();
    fmt::print(stderr, "fanout_bench: not every viewer received every packet; logs in {}\n",
               (*harness)->Dir());
  }
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace fanout

int main(int argc, char** argv) {
  const auto options = fanout::ParseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr,
               "usage: fanout_bench [--viewers=100,500,1000,2000] [--seconds=10] [--video=WxH] "
               "[--service-cores=K] [--fanout-threads=T] [--viewer-threads=V] [--out=DIR] [--sidecar=PATH] "
               "[--smoke]\n");
    return 2;
  }
  return fanout::Run(*options);
}
