#include "sidecar/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "common/log.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "sidecar/state.hpp"

namespace sidecar {

namespace {

// How long shutdown gives every connection's teardown, all of them together, to tell its viewer
// of the close; a viewer that is not told freezes until its ICE gives up, 5 to 30 s later.
constexpr auto kTeardownGrace = std::chrono::seconds(1);

void awaitTeardowns(const std::vector<std::shared_ptr<const rtc::pc::TeardownCompleteSignal>>& teardowns) {
  const common::TimePoint deadline = common::Clock::now() + kTeardownGrace;
  for (const auto& teardown : teardowns) (void)teardown->WaitUntil(deadline);
}

}  // namespace

void Sidecar::Stop() {
  running.store(false, std::memory_order_release);
  {
    common::MutexLock lock(ffmpegLock);
    StopFFmpegLocked();
  }
  if (videoConn) videoConn->Close();
  if (audioConn) audioConn->Close();
  std::vector<std::shared_ptr<const rtc::pc::TeardownCompleteSignal>> teardowns;
  {
    common::WriterLock lock(peersLock);
    teardowns.reserve(peers.size());
    for (auto& [id, peer] : peers) {
      peer->Active.store(false, std::memory_order_release);
      // "Shutting down..." stays the last line: the viewers' "closed" states go unlogged.
      peer->PC->OnIceConnectionStateChange({});
      (void)peer->PC->Close();
      teardowns.push_back(peer->PC->TeardownComplete());
    }
    fanOut.RemoveAllPeers(peersLock);
    peers.clear();
  }
  // The teardowns run on the event loop's threads; waiting here, off the lock, blocks none of them.
  awaitTeardowns(teardowns);
}

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

[[noreturn]] void watchForShutdown(Sidecar& sidecar) {
  sigset_t set = shutdownSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  common::Log("Shutting down...");
  sidecar.Stop();
  std::fflush(stderr);
  // Other threads are still running: leave without running static destructors under them.
  ::_exit(0);
}

}  // namespace sidecar
