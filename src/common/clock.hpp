#pragma once

#include <chrono>

namespace common {

// Monotonic time for timers and deadlines. Sans-IO state machines take a TimePoint argument
// instead of reading a clock, so tests can drive them with made-up times.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// A deadline some way off moved up to the next 10 ms boundary of the clock, so that the periodic
// timers of many connections expire together and one wake-up of their loop serves them all. A
// deadline under 50 ms away (a retransmission, a paced check) stays exact.
inline TimePoint CoalescedDeadline(TimePoint deadline, TimePoint now) {
  constexpr Duration kGrid = std::chrono::milliseconds(10);
  constexpr Duration kExactWithin = std::chrono::milliseconds(50);
  if (deadline - now < kExactWithin) return deadline;
  const Duration sinceEpoch = deadline.time_since_epoch();
  return TimePoint((sinceEpoch + kGrid - Duration(1)) / kGrid * kGrid);
}

}  // namespace common
