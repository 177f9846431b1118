#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/clock.hpp"

namespace common {

// A histogram read as Prometheus reads one: upper bounds in seconds, cumulative counts per bound
// (the last is +Inf, equal to the count), the sum of the observed values in seconds.
struct HistogramSnapshot {
  std::vector<double> upperBounds;
  std::vector<std::uint64_t> cumulativeCounts;  // upperBounds.size() + 1 entries
  double sum = 0;
  std::uint64_t count = 0;
};

// Durations in fixed buckets, for hot paths: observing is a few relaxed atomic additions, without
// a lock or an allocation. A reader sees each bucket exactly, though not all at one instant.
template <std::size_t N>
class AtomicHistogram {
 public:
  explicit constexpr AtomicHistogram(std::array<std::chrono::nanoseconds, N> upperBounds)
      : upperBounds_(upperBounds) {}

  void Observe(Duration duration) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
    std::size_t bucket = 0;
    while (bucket < N && nanos > upperBounds_[bucket]) ++bucket;
    counts_[bucket].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(nanos.count(), 0)),
                        std::memory_order_relaxed);
  }

  HistogramSnapshot Read() const {
    HistogramSnapshot snapshot;
    snapshot.upperBounds.reserve(N);
    snapshot.cumulativeCounts.reserve(N + 1);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i <= N; ++i) {
      running += counts_[i].load(std::memory_order_relaxed);
      snapshot.cumulativeCounts.push_back(running);
      if (i < N) snapshot.upperBounds.push_back(std::chrono::duration<double>(upperBounds_[i]).count());
    }
    snapshot.count = running;
    snapshot.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return snapshot;
  }

 private:
  const std::array<std::chrono::nanoseconds, N> upperBounds_;
  std::array<std::atomic<std::uint64_t>, N + 1> counts_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

}  // namespace common
