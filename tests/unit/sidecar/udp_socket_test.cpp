#include "sidecar/udp_socket.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace sidecar {
namespace {

using namespace std::chrono_literals;

void sendTo(const LoopbackUdpSocket& socket, std::size_t bytes) {
  const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(socket.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::array<std::uint8_t, 64> datagram{};
  ::sendto(sender, datagram.data(), bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(sender);
}

// A receive with a deadline returns a waiting datagram even past its deadline, and "nothing" as a
// value, not an error, when none came by then.
TEST(LoopbackUdpSocket, ReceiveByADeadlineTellsADatagramFromNone) {
  struct Case {
    std::string name;
    std::size_t queued;  // bytes of a datagram sent before the receive, 0 for none
    common::Duration deadlineIn;
  };
  const Case cases[] = {
      {"nothing queued, deadline passed", 0, -1ms},
      {"nothing queued, deadline soon", 0, 20ms},
      {"a datagram queued, deadline passed", 40, -1ms},
      {"a datagram queued, no deadline", 40, common::Duration::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = LoopbackUdpSocket::Bind();
    ASSERT_TRUE(socket) << socket.error().Text();
    if (c.queued > 0) {
      sendTo(**socket, c.queued);
      for (int i = 0; i < 500 && !(*socket)->HasQueued(); ++i) std::this_thread::sleep_for(1ms);
    }
    const common::TimePoint deadline = c.deadlineIn == common::Duration::max()
                                           ? common::TimePoint::max()
                                           : common::Clock::now() + c.deadlineIn;
    std::array<std::uint8_t, 1500> buffer{};
    auto received = (*socket)->Receive(buffer, deadline);
    ASSERT_TRUE(received) << received.error().Text();
    if (c.queued == 0) {
      EXPECT_FALSE(received->has_value());
      EXPECT_GE(common::Clock::now(), deadline);
      continue;
    }
    ASSERT_TRUE(received->has_value());
    EXPECT_EQ((*received)->length, c.queued);
    EXPECT_FALSE((*received)->truncated);
  }
}

// Shutdown closes the ingest sockets from another thread: a receive waiting on a far deadline
// ends then, with an error (one the close missed would end at the deadline, failing the test).
TEST(LoopbackUdpSocket, CloseEndsAReceiveWaitingOnADeadline) {
  auto socket = LoopbackUdpSocket::Bind();
  ASSERT_TRUE(socket) << socket.error().Text();
  auto receiving = std::async(std::launch::async, [&] {
    std::array<std::uint8_t, 1500> buffer{};
    return (*socket)->Receive(buffer, common::Clock::now() + 30s);
  });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; a close before it fails it too
  (*socket)->Close();
  ASSERT_EQ(receiving.wait_for(10s), std::future_status::ready) << "the close did not end the wait";
  EXPECT_FALSE(receiving.get());
}

}  // namespace
}  // namespace sidecar
