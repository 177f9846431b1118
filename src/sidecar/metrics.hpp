#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/mutex.hpp"
#include "rtc/pc/peer_connection.hpp"

namespace sidecar {

class Sidecar;

// Why ingest dropped a datagram of one stream.
struct IngestDrops {
  std::atomic<std::uint64_t> oversized{0};
  std::atomic<std::uint64_t> notRtp{0};
  std::atomic<std::uint64_t> foreignSender{0};
};

// What viewers were sent and sent back, summed over connections.
struct TrafficTotals {
  std::uint64_t packetsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t nackedPackets = 0;
  std::uint64_t packetsResent = 0;
  std::uint64_t resendsRefused = 0;
  std::uint64_t plis = 0;

  void Add(const rtc::pc::ConnectionStats& stats);
};

// How encoder children ended. Shared with each child's exit watcher, a detached thread that may
// finish after the service record is gone.
struct EncoderExits {
  std::atomic<std::uint64_t> clean{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> stopped{0};  // ended by the service: replaced or stopped
};

// The service's own counters for the scrape. Everything the hot paths touch is a relaxed atomic.
struct ServiceMetrics {
  IngestDrops videoDrops;
  IngestDrops audioDrops;
  std::atomic<std::uint64_t> encoderStarts{0};
  std::atomic<std::uint64_t> encoderStartFailures{0};
  const std::shared_ptr<EncoderExits> encoderExits = std::make_shared<EncoderExits>();
  // Viewers' video mode changes asked for, by the mode asked for (rtc::media::VideoMode).
  std::array<std::atomic<std::uint64_t>, 2> videoModeSwitches{};

  // Traffic of the connections that have left the peer map. A peer's figures move here under
  // `retiredMu` as it is removed, and a scrape holds `retiredMu` while it sums, so the totals never
  // count a viewer twice nor fall when one leaves. Lock order: retiredMu before peersLock; ingest
  // never takes it.
  common::Mutex retiredMu;
  TrafficTotals retired GUARDED_BY(retiredMu);
};

// Per-viewer series are off unless SIDECAR_METRICS_PER_PEER is 1: viewer ids are unbounded.
bool metricsPerPeerFromEnvironment();

// The whole scrape, in the text exposition format.
std::string renderMetrics(Sidecar& sidecar, bool perPeer);

}  // namespace sidecar
