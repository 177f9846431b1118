#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "sidecar/state.hpp"
#include "stun_responder.hpp"

namespace sidecar {
namespace {

template <typename T>
bool expiresSoon(const std::weak_ptr<T>& weak) {
  for (int i = 0; i < 300 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return weak.expired();
}

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("STUN_SERVERS", stun.Url().c_str(), 1);
    sidecar.rtcLoop = std::make_shared<rtc::pc::EventLoop>(2);
    sidecar.serviceLoop = std::make_shared<rtc::pc::EventLoop>(1);
  }
  void TearDown() override { ::unsetenv("STUN_SERVERS"); }

  std::shared_ptr<Peer> Registered(const std::string& id) {
    common::ReaderLock lock(sidecar.peersLock);
    auto it = sidecar.peers.find(id);
    return it == sidecar.peers.end() ? nullptr : it->second;
  }
  std::size_t RegisteredCount() {
    common::ReaderLock lock(sidecar.peersLock);
    return sidecar.peers.size();
  }

  testing::StunResponder stun;
  Sidecar sidecar;
};

TEST_F(PeersTest, AClosedPeerLeavesNothingAliveBehind) {
  auto offer = sidecar.CreatePeer("a");
  ASSERT_TRUE(offer) << offer.error().Text();
  EXPECT_NE(offer->find("a=end-of-candidates"), std::string::npos);
  std::weak_ptr<Peer> peer;
  std::weak_ptr<rtc::pc::PeerConnection> pc;
  std::weak_ptr<rtc::media::LocalRtpTrack> video, audio;
  {
    auto record = Registered("a");
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->Active);
    peer = record;
    pc = record->PC.Weak();
    video = record->VideoTrack;
    audio = record->AudioTrack;
  }
  sidecar.ClosePeer("a");
  EXPECT_EQ(Registered("a"), nullptr);
  // The report task lets go at its next wait, the connection once its loop work has drained.
  EXPECT_TRUE(expiresSoon(peer));
  EXPECT_TRUE(expiresSoon(pc));
  EXPECT_TRUE(expiresSoon(video));
  EXPECT_TRUE(expiresSoon(audio));
}

TEST_F(PeersTest, ACreationUnderATakenIdClosesAndReplacesTheOldPeer) {
  ASSERT_TRUE(sidecar.CreatePeer("x"));
  auto old = Registered("x");
  ASSERT_TRUE(sidecar.CreatePeer("x"));
  auto current = Registered("x");
  EXPECT_NE(old, current);
  EXPECT_EQ(RegisteredCount(), 1u);
  EXPECT_FALSE(old->Active);
  EXPECT_TRUE(old->stopSR.Raised());
  EXPECT_EQ(old->PC->GetSignalingState(), rtc::pc::SignalingState::kClosed);
  EXPECT_FALSE(current->stopSR.Raised());
  EXPECT_EQ(current->PC->GetSignalingState(), rtc::pc::SignalingState::kHaveLocalOffer);
  EXPECT_EQ(old->PC->CreateOffer().error().Text(), "InvalidStateError: connection closed");
}

// A viewer's memory goes back to the allocator's free lists when it leaves; only a trim gives it
// back to the system, so every way out must ask for one.
TEST_F(PeersTest, AReplacedAndAClosedPeerEachAskForAHeapTrim) {
  auto trims = std::make_shared<std::atomic<int>>(0);
  sidecar.heapTrimmer = HeapTrimmer(std::chrono::steady_clock::duration::zero(), [trims] { ++*trims; });
  const auto reaches = [&trims](int count) {
    for (int i = 0; i < 300 && *trims < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return *trims == count;
  };
  ASSERT_TRUE(sidecar.CreatePeer("x"));
  ASSERT_TRUE(sidecar.CreatePeer("x"));
  EXPECT_TRUE(reaches(1));
  sidecar.ClosePeer("x");
  EXPECT_TRUE(reaches(2));
}

TEST_F(PeersTest, AnUnusableStunEntryFailsBeforeTouchingTheRegistry) {
  ASSERT_TRUE(sidecar.CreatePeer("keep"));
  auto kept = Registered("keep");
  ::setenv("STUN_SERVERS", (stun.Url() + ",").c_str(), 1);
  auto failed = sidecar.CreatePeer("keep");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "create PeerConnection: InvalidAccessError: unknown scheme type");
  EXPECT_EQ(Registered("keep"), kept);
  EXPECT_FALSE(kept->stopSR.Raised());
}

TEST_F(PeersTest, ACreationThatCannotOpenAnySocketFailsAndKeepsNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  ASSERT_TRUE(sidecar.CreatePeer("kept"));
  // The reserve refuses first; without one, gathering finds no socket to open.
  const struct {
    std::size_t reserve;
    const char* failure;
  } cases[] = {{kDescriptorReserve, "create PeerConnection: too few descriptors left: "},
               {0, "gather candidates: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    sidecar.peerDescriptorReserve = c.reserve;
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // No descriptor above the ones open now can be had.
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit starved = saved;
    starved.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &starved), 0);
    auto failed = sidecar.CreatePeer("starved");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Text().rfind(c.failure, 0), 0u) << failed.error().Text();
    EXPECT_EQ(Registered("starved"), nullptr);
    EXPECT_EQ(sidecar.fanOut.PeerCount(), 1u);  // only "kept": the failed one is in no shard either
  }
  EXPECT_TRUE(sidecar.CreatePeer("starved"));  // descriptors are back
}

}  // namespace
}  // namespace sidecar
