#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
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
  service->rtcLoop = std::make_shared<rtc::pc::EventLoop>(kRtcThreads);
  service->serviceLoop = std::make_shared<rtc::pc::EventLoop>(1);
  if (common::Status started = service->StartRTP(); !started) {
    common::Log("Failed to start RTP: {}", started.error().Text());
    exitProcess(1);
  }

  auto* router = new http::Router();
  sidecar::registerRoutes(*router, *service);

  // Opt-in protection of the control API, which listens on all interfaces.
  std::string token = sidecar::envTextOrDefault("SIDECAR_API_TOKEN", "");
  if (!token.empty()) {
    router->RequireBearerToken(std::move(token));
    common::Log("[Sidecar] Control API requires a bearer token (SIDECAR_API_TOKEN)");
  }

  std::thread([service] { sidecar::watchForShutdown(*service); }).detach();

  common::Log("[Sidecar] HTTP API listening on :{}", port);
  common::Status served = http::ListenAndServe(port, *router);
  common::Log("HTTP server error: {}", served.error().Text());
  exitProcess(1);
}
