#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "common/clock.hpp"
#include "rtc/media/playout_delay.hpp"

namespace rtc::media {

// One connection's smoothed round-trip time, shared between what measures it (the receiver
// report tracker) and what paces itself by it (the retransmission responder, and the tracks that
// tell the viewer its playout delay). One writer at a time; readers on any thread see the last
// estimate written, never a torn one.
class RoundTripEstimate {
 public:
  // New samples move the estimate by this fraction (RFC 6298's alpha), so one delayed report
  // does not halve or double the pace of everything that follows it.
  static constexpr std::int64_t kSmoothingDivisor = 8;
  // The playout delay asked of the viewer rises at most this much per estimate: a viewer told to
  // hold its frames longer holds the next one that much longer at once, so the whole rise at the
  // first estimate (0 to 180 ms on a 100 ms path) stalled its picture long enough to count as a
  // freeze. It falls at once.
  static constexpr common::Duration kPlayoutDelayRise = std::chrono::milliseconds(40);

  void Note(common::Duration sample) {
    const std::int64_t previous = nanoseconds_.load(std::memory_order_relaxed);
    const std::int64_t next = std::chrono::duration_cast<std::chrono::nanoseconds>(sample).count();
    const std::int64_t smoothed = previous < 0 ? next : previous + (next - previous) / kSmoothingDivisor;
    nanoseconds_.store(smoothed, std::memory_order_relaxed);
    const auto roundTrip = std::chrono::duration_cast<common::Duration>(std::chrono::nanoseconds(smoothed));
    const common::Duration wanted = media::PlayoutDelayMinimum(roundTrip);
    playoutDelay_.store(Pack(EncodePlayoutDelay(std::min(wanted, PlayoutDelayMinimum() + kPlayoutDelayRise))),
                        std::memory_order_relaxed);
  }

  // nullopt until the first sample.
  std::optional<common::Duration> Smoothed() const {
    const std::int64_t nanoseconds = nanoseconds_.load(std::memory_order_relaxed);
    if (nanoseconds < 0) return std::nullopt;
    return std::chrono::duration_cast<common::Duration>(std::chrono::nanoseconds(nanoseconds));
  }

  // The playout-delay extension's data for this path, kept with each estimate so that the send
  // path reads it with one load; before the first sample, a minimum of zero, then rising towards
  // the path's by kPlayoutDelayRise per estimate.
  PlayoutDelayData PlayoutDelay() const {
    const std::uint32_t packed = playoutDelay_.load(std::memory_order_relaxed);
    return {static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 8),
            static_cast<std::uint8_t>(packed)};
  }
  // The minimum PlayoutDelay() asks for.
  common::Duration PlayoutDelayMinimum() const {
    return std::chrono::milliseconds(10) * (playoutDelay_.load(std::memory_order_relaxed) >> 12);
  }

 private:
  static constexpr std::uint32_t Pack(const PlayoutDelayData& data) {
    return static_cast<std::uint32_t>(data[0]) << 16 | static_cast<std::uint32_t>(data[1]) << 8 | data[2];
  }

  std::atomic<std::int64_t> nanoseconds_{-1};
  std::atomic<std::uint32_t> playoutDelay_{Pack(EncodePlayoutDelay(common::Duration::zero()))};
};

}  // namespace rtc::media
