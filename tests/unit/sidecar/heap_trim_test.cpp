/*
 * Checks that HeapTrimmer merges requests made before a due trim into one, and that
 * tunablesWithoutThreadCaches adds its setting only where none is present. A zero delay and a
 * hand-run event loop make the trim counts exact without sleeping.
 */
#include "sidecar/heap_trim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {
namespace {

// Each round: that many requests, then the loop runs until nothing is left to do.
struct TrimCase {
  const char* name;
  std::vector<int> requestsPerRound;
  int expectedTrims;
};

TEST(HeapTrimmerTest, RequestsBeforeADueTrimJoinItAndLaterOnesStartTheirOwn) {
  const std::vector<TrimCase> cases{
      {"no request, no trim", {0}, 0},
      {"one request", {1}, 1},
      {"a burst is one trim", {50}, 1},
      {"each burst after a trim has its own", {3, 1, 7}, 3},
      {"a quiet round between bursts costs nothing", {2, 0, 2}, 2},
  };
  for (const TrimCase& c : cases) {
    boost::asio::io_context loop;
    int trims = 0;
    HeapTrimmer trimmer(std::chrono::steady_clock::duration::zero(), [&trims] { ++trims; });
    for (int requests : c.requestsPerRound) {
      // The loop is not running yet, so all requests of a round are made before its trim can run.
      for (int i = 0; i < requests; ++i) trimmer.Request(loop);
      // A loop that ran out of work stays stopped, and run() would return at once in the second
      // round without this.
      loop.restart();
      loop.run();
    }
    EXPECT_EQ(trims, c.expectedTrims) << c.name;
  }
}

TEST(HeapTrimmerTest, ARequestWhileATrimRunsAsksForTheNextOne) {
  boost::asio::io_context loop;
  int trims = 0;
  HeapTrimmer* self = nullptr;
  HeapTrimmer trimmer(std::chrono::steady_clock::duration::zero(), [&] {
    // Memory freed during a trim is not covered by it.
    if (++trims == 1) self->Request(loop);
  });
  // Must be set before the loop runs, because the trim callback goes through this pointer.
  self = &trimmer;
  trimmer.Request(loop);
  loop.run();
  // Only the first trim asks again, so the count ends at two and run() can return.
  EXPECT_EQ(trims, 2);
}

struct TunablesCase {
  const char* name;
  const char* current;
  // Empty means the current value is to be left alone.
  std::optional<std::string> expected;
};

TEST(ThreadCacheTunablesTest, AddsTheSwitchOnceAndKeepsWhatIsSet) {
  const std::vector<TunablesCase> cases{
      {"unset", nullptr, "glibc.malloc.tcache_count=0"},
      {"empty", "", "glibc.malloc.tcache_count=0"},
      {"others are kept", "glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.tcache_count=0"},
      {"already off: no restart", "glibc.malloc.tcache_count=0", std::nullopt},
      {"the operator's size wins", "glibc.malloc.arena_max=2:glibc.malloc.tcache_count=3", std::nullopt},
  };
  for (const TunablesCase& c : cases) {
    EXPECT_EQ(tunablesWithoutThreadCaches(c.current), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace sidecar
