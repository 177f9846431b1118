#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "latencies.hpp"

namespace soak {

// Asks the service for GET /stats at a fixed pace on its own thread, as a dashboard would, and keeps
// every answer's latency. A request that fails or is not 200 counts as unanswered.
class StatsPoller {
 public:
  StatsPoller(std::uint16_t port, std::chrono::milliseconds interval);
  ~StatsPoller() { Stop(); }
  StatsPoller(const StatsPoller&) = delete;
  StatsPoller& operator=(const StatsPoller&) = delete;

  void Stop();
  LatencySummary Latencies() const;
  std::uint64_t Unanswered() const { return unanswered_; }

 private:
  void Run();

  const std::uint16_t port_;
  const std::chrono::milliseconds interval_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> unanswered_{0};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::duration> latencies_;
  std::thread thread_;
};

}  // namespace soak
