#include "sidecar/encoder_senders.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace sidecar {
namespace {

using Verdict = EncoderSenderFilter::Verdict;
using std::chrono::milliseconds;

constexpr std::uint32_t kLoopback = 0x7f000001;
const SenderAddress kFirst{kLoopback, 40001};
const SenderAddress kSecond{kLoopback, 40002};
const SenderAddress kStranger{kLoopback, 40003};
const SenderAddress kOtherStranger{kLoopback, 40004};

TEST(EncoderSenderFilter, ForwardsTheEncoderAndItsPredecessorUntilTheSuccessorSends) {
  std::map<std::uint16_t, pid_t> owner = {{kFirst.port, 100}, {kSecond.port, 200}};
  EncoderSenderFilter filter(
      [&](pid_t pid, SenderAddress a) { return owner.count(a.port) && owner[a.port] == pid; });
  common::TimePoint t{};
  struct Step {
    SenderAddress from;
    EncoderIdentity encoder;
    Verdict verdict;
  };
  const Step steps[] = {
      {kFirst, {0, 0}, Verdict::kForeign},       // nothing started yet
      {kFirst, {100, 1}, Verdict::kNewEncoder},  // the first encoder
      {kFirst, {100, 1}, Verdict::kCurrent},
      {kStranger, {100, 1}, Verdict::kForeign},  // another local socket
      {kFirst, {200, 2}, Verdict::kCurrent},     // replaced, but its successor has not sent yet
      {kSecond, {200, 2}, Verdict::kNewEncoder},
      {kFirst, {200, 2}, Verdict::kForeign},  // late datagrams of the replaced encoder
      {kSecond, {200, 2}, Verdict::kCurrent},
  };
  for (const auto& step : steps) {
    t += milliseconds(100);
    EXPECT_EQ(filter.Classify(step.from, step.encoder, t), step.verdict) << step.from.port;
  }
}

TEST(EncoderSenderFilter, StrangersCostOneLookupAndPauseFurtherOnes) {
  int lookups = 0;
  EncoderSenderFilter filter([&](pid_t, SenderAddress a) {
    ++lookups;
    return a == kFirst;
  });
  common::TimePoint t{};
  EncoderIdentity encoder{100, 1};
  EXPECT_EQ(filter.Classify(kStranger, encoder, t), Verdict::kForeign);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(filter.Classify(kStranger, encoder, t + milliseconds(50)), Verdict::kForeign);
  EXPECT_EQ(lookups, 1);
  // Right after a stranger's lookup unknown senders wait, even the encoder; then it is found.
  EXPECT_EQ(filter.Classify(kFirst, encoder, t + milliseconds(1)), Verdict::kForeign);
  EXPECT_EQ(filter.Classify(kFirst, encoder, t + milliseconds(50)), Verdict::kNewEncoder);
  EXPECT_EQ(filter.Classify(kOtherStranger, encoder, t + milliseconds(100)), Verdict::kForeign);
  EXPECT_EQ(filter.Classify(kFirst, encoder, t + milliseconds(101)), Verdict::kCurrent);  // known: no pause
  EXPECT_EQ(lookups, 3);
  // A new encoder generation forgets the strangers: one of them may be the new encoder.
  EXPECT_EQ(filter.Classify(kStranger, {300, 2}, t + milliseconds(200)), Verdict::kForeign);
  EXPECT_EQ(lookups, 4);
}

int boundUdpSocket(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(SocketOwnedByProcessTree, FindsTheProcessOrDescendantHoldingTheSocket) {
  std::uint16_t ownPort = 0;
  int own = boundUdpSocket(ownPort);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(own);
    std::uint16_t port = 0;
    boundUdpSocket(port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  std::uint16_t childPort = 0;
  ASSERT_EQ(::read(ready[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));

  EXPECT_TRUE(SocketOwnedByProcessTree(::getpid(), {kLoopback, ownPort}));
  EXPECT_TRUE(SocketOwnedByProcessTree(child, {kLoopback, childPort}));
  EXPECT_TRUE(SocketOwnedByProcessTree(::getpid(), {kLoopback, childPort}));  // a descendant's
  EXPECT_FALSE(SocketOwnedByProcessTree(child, {kLoopback, ownPort}));        // its parent's
  EXPECT_FALSE(SocketOwnedByProcessTree(::getpid(), {0x7f000002, ownPort}));  // bound to another address
  EXPECT_FALSE(SocketOwnedByProcessTree(0, {kLoopback, ownPort}));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(own);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace sidecar
