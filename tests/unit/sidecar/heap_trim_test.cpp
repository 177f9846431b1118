#include "sidecar/heap_trim.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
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
      for (int i = 0; i < requests; ++i) trimmer.Request(loop);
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
  self = &trimmer;
  trimmer.Request(loop);
  loop.run();
  EXPECT_EQ(trims, 2);
}

}  // namespace
}  // namespace sidecar
