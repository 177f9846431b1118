#include "common/clock.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A far deadline moves to the next 10 ms boundary, never earlier; a near one stays as it is.
TEST(CoalescedDeadline, FarDeadlinesMoveUpToTheGridNearOnesStayExact) {
  const TimePoint now(milliseconds(1'000'003));
  struct Case {
    Duration ahead;
    TimePoint expected;
  };
  const Case cases[] = {
      {milliseconds(1), now + milliseconds(1)},
      {milliseconds(49), now + milliseconds(49)},
      {milliseconds(200), TimePoint(milliseconds(1'000'210))},
      {milliseconds(997), TimePoint(milliseconds(1'001'000))},  // already on the grid
      {milliseconds(997) + nanoseconds(1), TimePoint(milliseconds(1'001'010))},
      {milliseconds(-5), now - milliseconds(5)},
  };
  for (const Case& c : cases) {
    const TimePoint coalesced = CoalescedDeadline(now + c.ahead, now);
    EXPECT_EQ(coalesced, c.expected) << c.ahead.count() << " ns ahead";
    EXPECT_GE(coalesced, now + c.ahead);
  }
}

}  // namespace
}  // namespace common
