#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/atomic_histogram.hpp"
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
  std::uint64_t plis = 0;

  void Add(const rtc::pc::ConnectionStats& stats);
};

// Fan-out time per packet: from a few viewers on a quiet machine (microseconds) to thousands.
inline constexpr std::array<std::chrono::nanoseconds, 12> kFanOutBuckets = {
    std::chrono::microseconds(10),  std::chrono::microseconds(25),   std::chrono::microseconds(50),
    std::chrono::microseconds(100), std::chrono::microseconds(250),  std::chrono::microseconds(500),
    std::chrono::milliseconds(1),   std::chrono::microseconds(2500), std::chrono::milliseconds(5),
    std::chrono::milliseconds(10),  std::chrono::milliseconds(25),   std::chrono::milliseconds(100),
};

// The service's own counters for the scrape. Everything the hot paths touch is a relaxed atomic.
struct ServiceMetrics {
  IngestDrops videoDrops;
  IngestDrops audioDrops;
  std::atomic<std::uint64_t> encoderStarts{0};
  std::atomic<std::uint64_t> encoderStartFailures{0};
  std::atomic<std::uint64_t> encoderCleanExits{0};
  std::atomic<std::uint64_t> encoderFailedExits{0};
  std::atomic<std::uint64_t> encoderStoppedExits{0};  // ended by the service: replaced or stopped
  common::AtomicHistogram<kFanOutBuckets.size()> fanOutDuration{kFanOutBuckets};

  // Traffic of the connections that have left the peer map. A peer's figures move here under
  // `retiredMu` as it is removed, and a scrape holds `retiredMu` while it sums, so the totals never
  // count a viewer twice nor fall when one leaves. Lock order: retiredMu before peersLock; ingest
  // never takes it.
  std::mutex retiredMu;
  TrafficTotals retired;
};

// Per-viewer series are off unless SIDECAR_METRICS_PER_PEER is 1: viewer ids are unbounded.
bool metricsPerPeerFromEnvironment();

// The whole scrape, in the text exposition format.
std::string renderMetrics(Sidecar& sidecar, bool perPeer);

}  // namespace sidecar
