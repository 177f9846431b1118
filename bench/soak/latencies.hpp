#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace soak {

struct LatencySummary {
  std::size_t count = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
};

// Nearest-rank percentiles of durations, in milliseconds; zeros when empty.
LatencySummary Summarise(std::vector<std::chrono::steady_clock::duration> samples);

}  // namespace soak
