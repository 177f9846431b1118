#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "rtc/pc/event_loop.hpp"
#include "sidecar/api.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/state.hpp"

namespace {

// Threads of the WebRTC layer's event loop; the per-packet work runs on the ingest threads.
constexpr unsigned kRtcThreads = 2;
constexpr int kMmapThreshold = 256 * 1024;

// Ingest and connection threads are still running: end without static destructors under them.
[[noreturn]] void exitProcess(int status) {
  std::fflush(stderr);
  std::_Exit(status);
}

// Runs one start-up step whose library calls report failure by throwing (an event loop or a
// thread the system refuses, e.g. out of descriptors): the failure becomes an error value.
template <typename Step>
common::Status attempt(std::string_view what, Step step) {
  try {
    return step();
  } catch (const std::exception& ex) {
    return common::Fail(fmt::format("{}: {}", what, ex.what()));
  }
}

[[noreturn]] void failStartUp(const common::Error& error) {
  common::Log("[Sidecar] start-up error: {}", error.Text());
  exitProcess(1);
}

common::Result<std::shared_ptr<rtc::pc::EventLoop>> startEventLoop(std::string_view name, unsigned threads) {
  try {
    return std::make_shared<rtc::pc::EventLoop>(threads);
  } catch (const std::exception& ex) {
    return common::Fail(fmt::format("{}: {}", name, ex.what()));
  }
}

}  // namespace

int main() {
  // Before any thread exists: only the shutdown watcher receives SIGINT/SIGTERM, and a client
  // that disappears mid-reply must not end the process.
  sigset_t shutdownSet = sidecar::shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &shutdownSet, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Each viewer's retransmission ring is one 1.5 MB block. glibc raises its mmap threshold after
  // the first such block is freed and serves the next ones from the heap, which it keeps after
  // the viewers leave; a fixed threshold keeps them mapped, so a closed peer's memory goes back.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

  std::int64_t port = sidecar::envIntOrDefault("SIDECAR_PORT", 9800);

  // Lives for the whole process; never destroyed.
  auto* service = new sidecar::Sidecar();
  auto rtcLoop = startEventLoop("WebRTC event loop", kRtcThreads);
  if (!rtcLoop) failStartUp(rtcLoop.error());
  service->rtcLoop = std::move(*rtcLoop);
  auto serviceLoop = startEventLoop("service event loop", 1);
  if (!serviceLoop) failStartUp(serviceLoop.error());
  service->serviceLoop = std::move(*serviceLoop);
  if (common::Status started = attempt("start ingest", [service] { return service->StartRTP(); }); !started) {
    common::Log("Failed to start RTP: {}", started.error().Text());
    exitProcess(1);
  }
  // No viewer's candidate may point the WebRTC layer at the service's own ports: the ingest
  // sockets and their RTCP neighbours on loopback, and the control API's number on every address it listens
  // on.
  const auto loopback = boost::asio::ip::address_v4::loopback();
  for (std::int64_t ingest :
       {service->videoPort, service->videoPort + 1, service->audioPort, service->audioPort + 1}) {
    service->rtcLoop->OwnSockets()->RegisterForever({loopback, static_cast<std::uint16_t>(ingest)});
  }
  service->rtcLoop->OwnSockets()->RegisterForever(
      {boost::asio::ip::udp::v6(), static_cast<std::uint16_t>(port)});

  service->metricsPerPeer = sidecar::metricsPerPeerFromEnvironment();

  auto* router = new http::Router();
  sidecar::registerRoutes(*router, *service);

  // Opt-in protection of the control API, which listens on all interfaces.
  std::string token = sidecar::envTextOrDefault("SIDECAR_API_TOKEN", "");
  if (!token.empty()) {
    router->RequireBearerToken(std::move(token));
    common::Log("[Sidecar] Control API requires a bearer token (SIDECAR_API_TOKEN)");
  }

  common::Status watching = attempt("shutdown watcher", [service]() -> common::Status {
    std::thread([service] { sidecar::watchForShutdown(*service); }).detach();
    return {};
  });
  if (!watching) failStartUp(watching.error());

  common::Log("[Sidecar] HTTP API listening on :{}", port);
  common::Status served = http::ListenAndServe(port, *router);
  common::Log("HTTP server error: {}", served.error().Text());
  exitProcess(1);
}
