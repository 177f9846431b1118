#pragma once

#include <chrono>

namespace common {

// Monotonic time for timers and deadlines. Sans-IO state machines take a TimePoint argument
// instead of reading a clock, so tests can drive them with made-up times.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

}  // namespace common
