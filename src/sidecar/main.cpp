#include <malloc.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "sidecar/descriptors.hpp"
#include "sidecar/heap_trim.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/shutdown.hpp"
#include "sidecar/state.hpp"

namespace {

// Threads of the WebRTC layer's event loop; the per-packet work runs on ingest and the fan-out's
// sender threads.
constexpr unsigned kRtcThreads = 2;
constexpr int kMmapThreshold = 256 * 1024;
constexpr int kMallocArenas = 4;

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

// A UDP socket on `port` on every address, never read: no viewer on this machine can be handed
// that number then, so refusing candidates that name it refuses only the service itself. False
// when the port is taken (a candidate naming it reaches someone else, not us).
bool holdUdpPortEverywhere(std::uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    const int dualStack = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &dualStack, sizeof dualStack);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(port);
    any.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return true;
    ::close(fd);
  }
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // a machine without IPv6
  if (fd < 0) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) return true;
  ::close(fd);
  return false;
}

}  // namespace

int main() {
  // First of all, while nothing but this thread exists: a restart here loses nothing.
  if (common::Status restarted = sidecar::restartWithoutThreadCaches(); !restarted) {
    common::Log("[Sidecar] {}", restarted.error().Text());
  }

  // Before any thread exists: only the shutdown watcher receives SIGINT/SIGTERM, and a client
  // that disappears mid-reply must not end the process.
  sigset_t shutdownSet = sidecar::shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &shutdownSet, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Each viewer holds a few descriptors: a default soft limit of 1,024 would cap the audience
  // near 450 under a hard limit that allows far more.
  if (common::Status raised = sidecar::raiseOpenFilesLimit(); !raised) {
    common::Log("[Sidecar] {}", raised.error().Text());
  }

  // Blocks of 256 KiB and more are mapped on their own and go back to the system when freed;
  // glibc would raise its threshold after the first such free and keep later ones in its heap.
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  // glibc gives every thread that meets a locked arena a new one, up to eight per core, and a
  // burst of HTTP handler threads leaves dozens behind, each holding the free memory of the
  // viewers it created. A few shared ones are enough: the per-packet path allocates nothing.
  ::mallopt(M_ARENA_MAX, kMallocArenas);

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
  // sockets and their RTCP neighbours on loopback, and the control API's number (held for UDP
  // too) on every address.
  const auto loopback = boost::asio::ip::address_v4::loopback();
  for (std::int64_t ingest :
       {service->videoPort, service->videoPort + 1, service->audioPort, service->audioPort + 1}) {
    service->rtcLoop->OwnSockets()->RegisterForever({loopback, static_cast<std::uint16_t>(ingest)});
  }
  if (holdUdpPortEverywhere(static_cast<std::uint16_t>(port))) {
    service->rtcLoop->OwnSockets()->RegisterForever(
        {boost::asio::ip::udp::v6(), static_cast<std::uint16_t>(port)});
  }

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
