#include "sidecar/encoder_senders.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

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
      {kFirst, {0, 0, false}, Verdict::kForeign},       // nothing started yet
      {kFirst, {100, 1, false}, Verdict::kNewEncoder},  // the first encoder
      {kFirst, {100, 1, false}, Verdict::kCurrent},
      {kStranger, {100, 1, false}, Verdict::kForeign},  // another local socket
      {kFirst, {0, 2, true}, Verdict::kCurrent},        // being replaced: its queued datagrams
      {kStranger, {0, 2, true}, Verdict::kForeign},
      {kFirst, {200, 2, true}, Verdict::kCurrent},  // replaced, but its successor has not sent yet
      {kSecond, {200, 2, true}, Verdict::kNewEncoder},
      {kFirst, {200, 2, true}, Verdict::kForeign},  // late datagrams of the replaced encoder
      {kSecond, {200, 2, true}, Verdict::kCurrent},
  };
  for (const auto& step : steps) {
    t += milliseconds(100);
    EXPECT_EQ(filter.Classify(step.from, step.encoder, t), step.verdict) << step.from.port;
  }
}

// The encoder's sender is forwarded only while its identity lasts. A stranger that binds the port
// an ended encoder freed is a stranger, before and after the next start; so is a predecessor
// honoured once but not across a second replacement.
TEST(EncoderSenderFilter, AnEndedIdentityForwardsNoSender) {
  struct Case {
    const char* name;
    std::function<void(EncoderIdentityCell&, EncoderIdentity first)> after;  // what follows the first encoder
  };
  const Case cases[] = {
      {"exit or stop", [](EncoderIdentityCell& cell, EncoderIdentity first) { cell.End(first); }},
      {"exit, then a new start",
       [](EncoderIdentityCell& cell, EncoderIdentity first) {
         cell.End(first);
         cell.Start(300);
       }},
      {"a replacement whose start failed",
       [](EncoderIdentityCell& cell, EncoderIdentity) { cell.End(cell.BeginHandover()); }},
      {"a replacement that exited before sending",
       [](EncoderIdentityCell& cell, EncoderIdentity) {
         cell.BeginHandover();
         cell.End(cell.Start(300));
       }},
      {"two replacements",
       [](EncoderIdentityCell& cell, EncoderIdentity) {
         cell.BeginHandover();
         cell.Start(300);
         cell.BeginHandover();
         cell.Start(400);
       }},
  };
  for (const auto& c : cases) {
    // Whoever holds kFirst's port now: the first encoder, then (after the change) a stranger.
    pid_t holder = 100;
    EncoderSenderFilter filter([&](pid_t pid, SenderAddress a) { return a == kFirst && pid == holder; });
    EncoderIdentityCell cell;
    common::TimePoint t{};
    EncoderIdentity first = cell.Start(100);
    EXPECT_EQ(filter.Classify(kFirst, cell.Load(), t), Verdict::kNewEncoder) << c.name;
    c.after(cell, first);
    holder = 999;
    int forwarded = 0;
    for (int i = 0; i < 30; ++i) {
      t += milliseconds(100);
      forwarded += filter.Classify(kFirst, cell.Load(), t) != Verdict::kForeign;
    }
    EXPECT_EQ(forwarded, 0) << c.name;
  }
}

TEST(EncoderSenderFilter, WithoutACheckTheFirstNewSenderAfterAStartIsTheEncoder) {
  EncoderSenderFilter filter(nullptr);
  EncoderIdentityCell cell;
  common::TimePoint t{};
  EXPECT_EQ(filter.Classify(kFirst, cell.Load(), t), Verdict::kForeign);  // nothing started
  cell.Start(100);
  EXPECT_EQ(filter.Classify(kFirst, cell.Load(), t), Verdict::kNewEncoder);
  EXPECT_EQ(filter.Classify(kStranger, cell.Load(), t), Verdict::kForeign);
  EXPECT_EQ(filter.Classify(kFirst, cell.Load(), t), Verdict::kCurrent);
  cell.BeginHandover();
  cell.Start(200);
  EXPECT_EQ(filter.Classify(kFirst, cell.Load(), t), Verdict::kCurrent);  // the replaced one's queue
  EXPECT_EQ(filter.Classify(kSecond, cell.Load(), t), Verdict::kNewEncoder);
  EXPECT_EQ(filter.Classify(kFirst, cell.Load(), t), Verdict::kForeign);
  cell.End(cell.Load());
  EXPECT_EQ(filter.Classify(kSecond, cell.Load(), t), Verdict::kForeign);
}

// Each change is a compare-and-swap on the one it follows: a late exit of an older encoder (its
// watcher ran after a replacement, or its pid came back for a newer one) ends nothing.
TEST(EncoderIdentityCell, AnOlderEncodersEndLeavesANewerIdentity) {
  EncoderIdentityCell cell;
  EncoderIdentity first = cell.Start(100);
  EncoderIdentity handover = cell.BeginHandover();
  cell.End(first);
  EXPECT_EQ(cell.Load(), handover);
  EncoderIdentity second = cell.Start(200);
  EXPECT_EQ(second, (EncoderIdentity{200, handover.generation, true}));
  cell.End(first);
  cell.End(handover);
  EXPECT_EQ(cell.Load(), second);
  cell.End(second);
  EXPECT_TRUE(cell.Load().Ended());
  EncoderIdentity reused = cell.Start(200);  // the same pid, a later child
  EXPECT_FALSE(reused.handover);
  cell.End(second);
  EXPECT_EQ(cell.Load(), reused);
  EXPECT_EQ(EncoderIdentity::Unpack(reused.Pack()), reused);
}

// A made-up clock that each check advances by its cost.
struct CheckClock {
  common::TimePoint now{};
  common::Duration checkCost;
  int checks = 0;
};

TEST(EncoderSenderFilter, StrangersCostOneCheckAndPauseFurtherOnes) {
  CheckClock clock{{}, std::chrono::microseconds(50)};
  EncoderSenderFilter filter(
      [&](pid_t, SenderAddress a) {
        ++clock.checks;
        clock.now += clock.checkCost;
        return a == kFirst;
      },
      [&] { return clock.now; });
  common::TimePoint t{};
  EncoderIdentity encoder{100, 1, false};
  EXPECT_EQ(filter.Classify(kStranger, encoder, t), Verdict::kForeign);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(filter.Classify(kStranger, encoder, t + milliseconds(50)), Verdict::kForeign);
  EXPECT_EQ(clock.checks, 1);
  // Right after a stranger's check unknown senders wait, even the encoder; then it is found.
  EXPECT_EQ(filter.Classify(kFirst, encoder, t + std::chrono::microseconds(500)), Verdict::kForeign);
  EXPECT_EQ(filter.Classify(kFirst, encoder, t + milliseconds(2)), Verdict::kNewEncoder);
  EXPECT_EQ(filter.Classify(kOtherStranger, encoder, t + milliseconds(3)), Verdict::kForeign);
  EXPECT_EQ(filter.Classify(kFirst, encoder, t + milliseconds(3)), Verdict::kCurrent);  // known: no pause
  EXPECT_EQ(clock.checks, 3);
  // A new encoder generation forgets the strangers: one of them may be the new encoder.
  EXPECT_EQ(filter.Classify(kStranger, {300, 2, false}, t + milliseconds(200)), Verdict::kForeign);
  EXPECT_EQ(clock.checks, 4);
}

// A stranger rotating over more source ports than the filter remembers, one datagram every 10 us
// for a second: its checks take a bounded share of the loop's time, however slow a check is, and
// the encoder already found is never checked again.
TEST(EncoderSenderFilter, ARotatingStrangerCannotFillTheLoopWithChecks) {
  for (auto cost : {std::chrono::microseconds(20), std::chrono::microseconds(127000)}) {
    CheckClock clock{{}, cost};
    EncoderSenderFilter filter(
        [&](pid_t, SenderAddress a) {
          ++clock.checks;
          clock.now += clock.checkCost;
          return a == kFirst;
        },
        [&] { return clock.now; });
    EncoderIdentity encoder{100, 1, false};
    ASSERT_EQ(filter.Classify(kFirst, encoder, clock.now), Verdict::kNewEncoder);
    const common::TimePoint start = clock.now;
    int encoderForwarded = 0;
    for (int i = 0; clock.now - start < std::chrono::seconds(1); ++i) {
      clock.now += std::chrono::microseconds(10);
      (void)filter.Classify({kLoopback, static_cast<std::uint16_t>(50000 + i % 1000)}, encoder, clock.now);
      encoderForwarded += filter.Classify(kFirst, encoder, clock.now) == Verdict::kCurrent;
    }
    const auto spent = clock.checkCost * (clock.checks - 1);
    EXPECT_LE(spent * 20, (clock.now - start) + clock.checkCost * 20) << cost.count();
    EXPECT_GT(encoderForwarded, 0);
  }
}

// A UDP socket bound to `address` on `port`, or on a port the system picks when it is 0.
int boundUdpSocket(std::uint16_t& port, std::uint32_t address = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// One check: the kernel's socket for the sender's address, and the process tree's descriptors.
TEST(SenderCheck, FindsTheProcessOrDescendantHoldingTheSocket) {
  std::uint16_t ingestPort = 0;
  int ingest = boundUdpSocket(ingestPort);
  auto check = SenderCheck::Open(ingestPort);
  ASSERT_TRUE(check) << check.error().Text();
  std::uint16_t ownPort = 0;
  int own = boundUdpSocket(ownPort);
  std::uint16_t wildcardPort = 0;
  int wildcard = boundUdpSocket(wildcardPort, INADDR_ANY);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(own);
    ::close(wildcard);
    std::uint16_t port = 0;
    boundUdpSocket(port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  std::uint16_t childPort = 0;
  ASSERT_EQ(::read(ready[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));
  std::uint16_t closedPort = 0;
  ::close(boundUdpSocket(closedPort));

  SenderCheck& c = **check;
  EXPECT_TRUE(c.OwnedByProcessTree(::getpid(), {kLoopback, ownPort}));
  EXPECT_TRUE(c.OwnedByProcessTree(::getpid(), {kLoopback, wildcardPort}));  // bound to every address
  EXPECT_TRUE(c.OwnedByProcessTree(child, {kLoopback, childPort}));
  EXPECT_TRUE(c.OwnedByProcessTree(::getpid(), {kLoopback, childPort}));  // a descendant's
  EXPECT_FALSE(c.OwnedByProcessTree(child, {kLoopback, ownPort}));        // its parent's
  EXPECT_FALSE(c.OwnedByProcessTree(::getpid(), {0x7f000002, ownPort}));  // bound to another address
  EXPECT_FALSE(c.OwnedByProcessTree(::getpid(), {kLoopback, closedPort}));
  EXPECT_FALSE(c.OwnedByProcessTree(0, {kLoopback, ownPort}));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The port the child freed, bound again by this process: the socket, not the port, is checked.
  int rebound = boundUdpSocket(childPort);
  EXPECT_FALSE(c.OwnedByProcessTree(child, {kLoopback, childPort}));
  for (int fd : {own, wildcard, ingest, rebound, ready[0], ready[1]}) ::close(fd);
}

std::uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Ten thousand other sockets on the host change no answer (and, unlike a scan of the host's
// socket tables, not the time one takes: see bench/sender_check).
TEST(SenderCheck, AnswersAmongThousandsOfSockets) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 12000);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 10500) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t encoder = ::fork();
  if (encoder == 0) {
    std::uint16_t port = 0;
    boundUdpSocket(port);
    (void)!::write(ready[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  std::uint16_t encoderPort = 0;
  ASSERT_EQ(::read(ready[0], &encoderPort, sizeof encoderPort), static_cast<ssize_t>(sizeof encoderPort));
  std::vector<int> others;
  for (int i = 0; i < 10000; ++i) {
    std::uint16_t port = 0;
    others.push_back(boundUdpSocket(port));
  }
  std::uint16_t ingestPort = 0;
  int ingest = boundUdpSocket(ingestPort);
  auto check = SenderCheck::Open(ingestPort);
  ASSERT_TRUE(check) << check.error().Text();
  EXPECT_TRUE((*check)->OwnedByProcessTree(encoder, {kLoopback, encoderPort}));
  for (std::size_t i = 0; i < others.size(); i += 997) {
    const SenderAddress other{kLoopback, portOf(others[i])};
    EXPECT_FALSE((*check)->OwnedByProcessTree(encoder, other)) << other.port;
    EXPECT_TRUE((*check)->OwnedByProcessTree(::getpid(), other)) << other.port;
  }
  ::kill(encoder, SIGKILL);
  ::waitpid(encoder, nullptr, 0);
  for (int fd : others) ::close(fd);
  for (int fd : {ingest, ready[0], ready[1]}) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace sidecar
