#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "rtc/pc/event_loop.hpp"
#include "sidecar/state.hpp"
#include "stun_responder.hpp"

namespace sidecar::concurrency {

// Bounds every wait in these tests, so that a lost wake-up fails the test instead of hanging it.
inline constexpr auto kHangGuard = std::chrono::seconds(20);

inline bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A bound loopback UDP port that never answers: STUN sent there waits out its whole timeout.
class SilentUdpPort {
 public:
  SilentUdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentUdpPort() { ::close(fd_); }
  SilentUdpPort(const SilentUdpPort&) = delete;
  SilentUdpPort& operator=(const SilentUdpPort&) = delete;

  std::string Url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A running service as main() builds it: both event loops and the ingest threads, with gathering
// answered by a loopback STUN responder unless a test points STUN_SERVERS elsewhere.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() = default;
  explicit ServiceTest(std::size_t fanOutThreads,
                       std::size_t peersPerShardFirst = FanOut::kPeersPerShardFirst)
      : service_(fanOutThreads, peersPerShardFirst) {}

  void SetUp() override {
    ::setenv("STUN_SERVERS", stun_.Url().c_str(), 1);
    service_.rtcLoop = std::make_shared<rtc::pc::EventLoop>(2);
    service_.serviceLoop = std::make_shared<rtc::pc::EventLoop>(1);
    auto started = service_.StartRTP();
    ASSERT_TRUE(started) << started.error().Text();
    // This process plays the encoder: its sockets are the senders ingest accepts.
    service_.noteEncoderStarted(::getpid());
  }
  void TearDown() override { ::unsetenv("STUN_SERVERS"); }

  std::shared_ptr<Peer> Registered(const std::string& id) {
    common::ReaderLock lock(service_.peersLock);
    auto it = service_.peers.find(id);
    return it == service_.peers.end() ? nullptr : it->second;
  }

  // The handler's way of switching a peer on, for peers that never connect.
  static void Activate(Peer& peer) {
    common::MutexLock lock(peer.mu);
    peer.Active.store(true, std::memory_order_release);
  }

  testing::StunResponder stun_;
  Sidecar service_;
};

}  // namespace sidecar::concurrency
