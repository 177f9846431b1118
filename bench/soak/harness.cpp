#include "harness.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace soak {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Bounds on waiting, not measurements.
constexpr auto kStartupTimeout = 10s;
constexpr auto kShutdownTimeout = 15s;
// What ASan, UBSan and LSan print at the start of a report.
constexpr std::array<std::string_view, 3> kSanitizerMarkers{"ERROR: AddressSanitizer",
                                                            "runtime error:", "LeakSanitizer"};

template <typename Socket>
std::uint16_t FreePort() {
  boost::asio::io_context io;
  Socket socket(io, typename Socket::endpoint_type(boost::asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

// Whether `pid` has exited, without reaping it: the ChildProcess still owns the pid.
bool Exited(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

common::Result<std::unique_ptr<Harness>> Harness::Start(const std::string& sidecarPath) {
  auto h = std::unique_ptr<Harness>(new Harness());
  char pattern[] = "/tmp/soak.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return common::Fail("mkdtemp failed");
  h->dir_ = pattern;
  auto ffmpeg = fanout::FindOnPath("ffmpeg");
  auto turnserver = fanout::FindOnPath("turnserver");
  if (!ffmpeg) return common::Fail(ffmpeg.error());
  if (!turnserver) return common::Fail(turnserver.error());
  if (auto made = h->MakeClip(*ffmpeg); !made) return common::Fail(made.error());

  const std::uint16_t stunPort = FreePort<boost::asio::ip::udp::socket>();
  auto turn = fanout::ChildProcess::Start(
      {*turnserver, "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(stunPort),
       "--stun-only", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780", "--log-file=stdout",
       "--simple-log"},
      {}, {}, h->dir_ + "/turnserver.log");
  if (!turn) return common::Fail(turn.error());
  h->turn_.emplace(std::move(*turn));

  h->port_ = FreePort<boost::asio::ip::tcp::socket>();
  h->sidecarLog_ = h->dir_ + "/sidecar.log";
  auto sidecar = fanout::ChildProcess::Start(
      {sidecarPath},
      {"SIDECAR_PORT=" + std::to_string(h->port_), "STUN_SERVERS=stun:127.0.0.1:" + std::to_string(stunPort)},
      {}, h->sidecarLog_);
  if (!sidecar) return common::Fail(sidecar.error());
  h->sidecar_.emplace(std::move(*sidecar));
  const auto until = std::chrono::steady_clock::now() + kStartupTimeout;
  while (true) {
    auto health = fanout::HttpRequest(h->port_, "GET", "/health");
    if (health && health->status == 200) break;
    if (std::chrono::steady_clock::now() > until || !h->SidecarRunning()) {
      h->Keep();
      return common::Fail("the sidecar did not come up; see " + h->sidecarLog_);
    }
    std::this_thread::sleep_for(50ms);
  }
  return h;
}

Harness::~Harness() {
  sidecar_.reset();
  turn_.reset();
  if (!dir_.empty() && !keepDir_) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

// testsrc2 + sine as VP8/Opus webm; the service loops it and re-encodes it at its own settings.
common::Status Harness::MakeClip(const std::string& ffmpeg) {
  clip_ = dir_ + "/clip.webm";
  auto encode = fanout::ChildProcess::Start({ffmpeg,
                                             "-hide_banner",
                                             "-loglevel",
                                             "error",
                                             "-y",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "testsrc2=s=640x360:r=30",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=f=440:sample_rate=48000",
                                             "-t",
                                             "20",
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
                                             clip_},
                                            {}, {}, dir_ + "/clip.log");
  if (!encode) return common::Fail(encode.error());
  if (encode->Wait() != 0) return common::Fail("ffmpeg could not make the clip; see " + dir_ + "/clip.log");
  return {};
}

common::Status Harness::StartSource() {
  auto reply = Post("/source", Json{{"source", clip_}});
  if (!reply) return common::Fail(reply.error());
  return {};
}

common::Result<fanout::HttpReply> Harness::Post(const std::string& target, const Json& body) {
  auto reply = fanout::HttpRequest(port_, "POST", target, body.dump());
  if (!reply) return reply;
  if (reply->status != 200) {
    return common::Fail("POST " + target + ": " + std::to_string(reply->status) + " " + reply->body);
  }
  return reply;
}

common::Result<Json> Harness::Stats() {
  auto reply = fanout::HttpRequest(port_, "GET", "/stats");
  if (!reply) return common::Fail(reply.error());
  if (reply->status != 200) return common::Fail("GET /stats: " + std::to_string(reply->status));
  try {
    return Json::parse(reply->body);
  } catch (const Json::exception& e) {
    return common::Fail(std::string("GET /stats: ") + e.what());
  }
}

bool Harness::SidecarRunning() const { return sidecar_ && sidecar_->Pid() > 0 && !Exited(sidecar_->Pid()); }

common::Result<int> Harness::StopSidecar() {
  if (!SidecarRunning()) return common::Fail("the sidecar was not running");
  kill(sidecar_->Pid(), SIGTERM);
  const auto until = std::chrono::steady_clock::now() + kShutdownTimeout;
  while (!Exited(sidecar_->Pid())) {
    if (std::chrono::steady_clock::now() > until) {
      sidecar_->Stop();
      return common::Fail("the sidecar did not stop within 15 s of SIGTERM");
    }
    std::this_thread::sleep_for(50ms);
  }
  return sidecar_->Wait();
}

std::vector<std::string> Harness::SanitizerReports() const {
  std::vector<std::string> reports;
  std::ifstream log(sidecarLog_);
  for (std::string line; std::getline(log, line);) {
    for (auto marker : kSanitizerMarkers) {
      if (line.find(marker) != std::string::npos) {
        reports.push_back(line);
        break;
      }
    }
  }
  return reports;
}

}  // namespace soak
