#include "sidecar/shutdown.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_peer_connection.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

using namespace std::chrono_literals;
using testing::FakePeerConnection;

// Only guards against a hang; no test depends on how long anything takes.
constexpr auto kHangGuard = 20s;

// The process ends right after Stop, so Stop is where the viewers' closes must get out: it returns
// once every connection's teardown has run, and returns anyway when one never runs.
class ShutdownTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakePeerConnection> AddPeer(const std::string& id, bool teardownOnClose) {
    auto pc = std::make_shared<FakePeerConnection>();
    pc->teardownOnClose = teardownOnClose;
    auto peer = std::make_shared<Peer>();
    peer->ID = id;
    peer->PC = rtc::pc::PeerConnectionHandle(pc);
    common::WriterLock lock(sidecar_.peersLock);
    sidecar_.peers[id] = peer;
    return pc;
  }

  Sidecar sidecar_;
};

TEST_F(ShutdownTest, StopReturnsOnlyOnceEveryClosedConnectionIsTornDown) {
  std::vector<std::shared_ptr<FakePeerConnection>> pcs;
  for (int i = 0; i < 16; ++i) pcs.push_back(AddPeer("viewer" + std::to_string(i), false));
  // An event loop that gets to the teardowns a moment after the last Close.
  std::jthread loop([&pcs] {
    const auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    for (const auto& pc : pcs) {
      while (!pc->closed && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);
    for (const auto& pc : pcs) pc->teardown->Release();
  });
  sidecar_.Stop();
  for (const auto& pc : pcs) EXPECT_TRUE(pc->teardown->Done());
}

TEST_F(ShutdownTest, StopReturnsWhenATeardownNeverRuns) {
  auto stuck = AddPeer("stuck", false);
  auto prompt = AddPeer("prompt", true);
  auto stopped = std::async(std::launch::async, [this] { sidecar_.Stop(); });
  const bool returned = stopped.wait_for(kHangGuard) == std::future_status::ready;
  stuck->teardown
      ->Release();  // lets a Stop that waits without a deadline end, so the test fails instead of hanging
  EXPECT_TRUE(returned);
  EXPECT_TRUE(stuck->closed);
  EXPECT_TRUE(prompt->closed);
}

}  // namespace
}  // namespace sidecar
