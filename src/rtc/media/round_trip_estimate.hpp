#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"

namespace rtc::media {

// One connection's smoothed round-trip time, shared between what measures it (the receiver
// report tracker) and what paces itself by it (the retransmission responder). One writer at a
// time; readers on any thread see the last estimate written, never a torn one.
class RoundTripEstimate {
 public:
  // New samples move the estimate by this fraction (RFC 6298's alpha), so one delayed report
  // does not halve or double the pace of everything that follows it.
  static constexpr std::int64_t kSmoothingDivisor = 8;

  void Note(common::Duration sample) {
    const std::int64_t previous = nanoseconds_.load(std::memory_order_relaxed);
    const std::int64_t next = std::chrono::duration_cast<std::chrono::nanoseconds>(sample).count();
    nanoseconds_.store(previous < 0 ? next : previous + (next - previous) / kSmoothingDivisor,
                       std::memory_order_relaxed);
  }

  // nullopt until the first sample.
  std::optional<common::Duration> Smoothed() const {
    const std::int64_t nanoseconds = nanoseconds_.load(std::memory_order_relaxed);
    if (nanoseconds < 0) return std::nullopt;
    return std::chrono::duration_cast<common::Duration>(std::chrono::nanoseconds(nanoseconds));
  }

 private:
  std::atomic<std::int64_t> nanoseconds_{-1};
};

}  // namespace rtc::media
