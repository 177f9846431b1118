#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include "rtc/pc/peer_connection.hpp"
#include "service_fixture.hpp"

namespace sidecar::concurrency {
namespace {

constexpr std::string_view kClosedByReplacement = "InvalidStateError: connection closed";
constexpr std::string_view kClosedDuringGathering =
    "wait for ICE gathering: InvalidStateError: connection closed";
// How long gathering waits for an unanswered STUN server (the gatherer's stunTimeout).
constexpr auto kUnansweredStunTimeout = std::chrono::seconds(5);

using PeerLifecycleTest = ServiceTest;

// Shutdown closes a connection whose creation is still waiting for gathering: the creation
// returns with the close as its error well before gathering would have ended by itself.
TEST_F(PeerLifecycleTest, StopReleasesACreationWaitingForGathering) {
  SilentUdpPort silent;
  ::setenv("STUN_SERVERS", silent.Url().c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  auto creation = std::async(std::launch::async, [this] { return service_.CreatePeer("waiting"); });
  // The record is published before the offer; the local offer is set just before the wait.
  ASSERT_TRUE(WaitFor([&] {
    auto record = Registered("waiting");
    return record && record->PC->GetSignalingState() == rtc::pc::SignalingState::kHaveLocalOffer;
  }));

  service_.Stop();
  ASSERT_EQ(creation.wait_for(kHangGuard), std::future_status::ready);
  auto returnedAfter = std::chrono::steady_clock::now() - start;
  auto offer = creation.get();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error().Text(), kClosedDuringGathering);
  EXPECT_LT(returnedAfter, kUnansweredStunTimeout);
  EXPECT_EQ(service_.GetStats().peerCount, 0);
}

// Two creations under one id at the same moment, many times over: both return, exactly one
// record stays under the id, it is the open connection of a creation that succeeded, and a
// creation that failed did so because the other one replaced it.
TEST_F(PeerLifecycleTest, TwoCreationsUnderOneIdLeaveOnePeer) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch go(2);
    auto create = [&] {
      go.arrive_and_wait();
      return service_.CreatePeer("twin");
    };
    auto first = std::async(std::launch::async, create);
    auto second = std::async(std::launch::async, create);
    ASSERT_EQ(first.wait_for(kHangGuard), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kHangGuard), std::future_status::ready);
    std::array results{first.get(), second.get()};

    StatsSnapshot stats = service_.GetStats();
    EXPECT_EQ(stats.peerCount, 1);
    auto kept = Registered("twin");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->PC->GetSignalingState(), rtc::pc::SignalingState::kHaveLocalOffer);
    EXPECT_FALSE(kept->stopSR.Raised());
    auto local = kept->PC->LocalDescription();
    ASSERT_TRUE(local);
    int keptMatches = 0;
    for (const auto& result : results) {
      if (result) {
        keptMatches += *result == local->sdp;
      } else {
        // The other creation closed this one at whichever step it had reached.
        EXPECT_TRUE(result.error().Text().ends_with(kClosedByReplacement)) << result.error().Text();
      }
    }
    EXPECT_EQ(keptMatches, 1);
    service_.ClosePeer("twin");
  }
}

}  // namespace
}  // namespace sidecar::concurrency
