#include "sidecar/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/log.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "sidecar/state.hpp"

namespace sidecar {

void Sidecar::Stop() {
  running.store(false, std::memory_order_release);
  {
    common::MutexLock lock(ffmpegLock);
    StopFFmpegLocked();
  }
  if (videoConn) videoConn->Close();
  if (audioConn) audioConn->Close();
  common::WriterLock lock(peersLock);
  for (auto& [id, peer] : peers) {
    peer->Active.store(false, std::memory_order_release);
    (void)peer->PC->Close();
  }
  fanOut.RemoveAllPeers(peersLock);
  peers.clear();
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
