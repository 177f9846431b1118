#include "common/token_bucket.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

using std::chrono::milliseconds;

// Starts full, refills at its rate up to its capacity, and a refused take costs nothing.
TEST(TokenBucket, RefillsAtItsRateUpToItsCapacity) {
  const TimePoint start(milliseconds(1'000'000));
  TokenBucket bucket(10, 3);  // one token every 100 ms, three at most
  struct Step {
    milliseconds at;
    double cost;
    bool taken;
  };
  const Step steps[] = {
      {milliseconds(0), 1, true},        // full
      {milliseconds(0), 1, true},        //
      {milliseconds(0), 1, true},        // empty now
      {milliseconds(0), 1, false},       //
      {milliseconds(50), 1, false},      // half a token
      {milliseconds(150), 1, true},      // one and a half
      {milliseconds(150), 1, false},     // half
      {milliseconds(10'000), 4, false},  // never more than full
      {milliseconds(10'000), 3, true},   //
      {milliseconds(9'000), 1, false},   // time going back adds nothing
      {milliseconds(10'150), 1, true},   // one and a half again
  };
  for (const Step& s : steps) {
    EXPECT_EQ(bucket.TryTake(start + s.at, s.cost), s.taken) << s.at.count() << " ms, cost " << s.cost;
  }
}

}  // namespace
}  // namespace common
