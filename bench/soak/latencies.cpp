#include "latencies.hpp"

#include <algorithm>
#include <cmath>

namespace soak {
namespace {

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

LatencySummary Summarise(std::vector<std::chrono::steady_clock::duration> samples) {
  LatencySummary summary;
  summary.count = samples.size();
  if (samples.empty()) return summary;
  std::sort(samples.begin(), samples.end());
  const auto rank = [&](double p) {
    const auto index = static_cast<std::size_t>(std::ceil(p * static_cast<double>(samples.size())));
    return samples[std::clamp<std::size_t>(index, 1, samples.size()) - 1];
  };
  summary.p50Ms = Ms(rank(0.50));
  summary.p99Ms = Ms(rank(0.99));
  summary.maxMs = Ms(samples.back());
  return summary;
}

}  // namespace soak
