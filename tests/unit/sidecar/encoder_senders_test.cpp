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

// The encoder tree's sockets as a listing sees them, each listing advancing a made-up clock by its
// cost; `refused`: the tree refuses its descriptors.
struct FakeTree {
  std::vector<BoundAddress> bound;
  bool refused = false;
  CheckClock clock;
  int lookups = 0;  // sock_diag checks of a sender, where the listing is refused

  EncoderSenderFilter Filter(bool withLookup = false) {
    EncoderSenderFilter::OwnershipCheck lookup;
    if (withLookup) {
      lookup = [this](pid_t, SenderAddress a) {
        ++lookups;
        return std::any_of(bound.begin(), bound.end(), [&](BoundAddress b) { return b.Sends(a); });
      };
    }
    return EncoderSenderFilter(
        [this](pid_t, std::vector<BoundAddress>& out) {
          ++clock.checks;
          clock.now += clock.checkCost;
          out = refused ? std::vector<BoundAddress>{} : bound;
          return !refused;
        },
        std::move(lookup), [this] { return clock.now; });
  }
};

// A stranger flooding from many ports before the encoder binds its socket: listings it triggers
// take a bounded share of the loop, the listing after the bind finds the encoder's port, and from
// then on every encoder datagram passes, its first one included, while the stranger's are dropped
// by a lookup in the listing.
TEST(EncoderSenderFilter, AFloodingStrangerNeitherStarvesTheEncoderNorFillsTheLoop) {
  for (auto cost : {std::chrono::microseconds(20), std::chrono::microseconds(1000)}) {
    FakeTree tree{{}, false, {{}, cost}};
    EncoderSenderFilter filter = tree.Filter();
    const EncoderIdentity encoder{100, 1, false};
    const common::TimePoint start = tree.clock.now;
    const common::TimePoint bind = start + milliseconds(300);
    const common::TimePoint firstSend = bind + milliseconds(50);
    common::TimePoint nextSend = firstSend;
    int sent = 0;
    int forwarded = 0;
    int strangersForwarded = 0;
    for (int i = 0; tree.clock.now - start < std::chrono::seconds(1); ++i) {
      tree.clock.now += std::chrono::microseconds(10);
      if (tree.bound.empty() && tree.clock.now >= bind)
        tree.bound = {{0, kFirst.port}, {0, static_cast<std::uint16_t>(kFirst.port + 1)}};
      const SenderAddress stranger{kLoopback, static_cast<std::uint16_t>(50000 + i % 1000)};
      strangersForwarded += filter.Classify(stranger, encoder, tree.clock.now) != Verdict::kForeign;
      if (tree.clock.now >= nextSend) {
        ++sent;
        forwarded += filter.Classify(kFirst, encoder, tree.clock.now) != Verdict::kForeign;
        nextSend += milliseconds(5);
      }
    }
    EXPECT_EQ(forwarded, sent) << cost.count();
    EXPECT_EQ(strangersForwarded, 0) << cost.count();
    // One listing verified the encoder's first datagram, outside the strangers' share.
    const auto spent = tree.clock.checkCost * (tree.clock.checks - 1);
    EXPECT_LE(spent * 20, (tree.clock.now - start) + tree.clock.checkCost * 20) << cost.count();
  }
}

// A sender the last listing found is listed again before it is taken for the encoder: the encoder
// may have closed that socket, and a stranger bound its port, since.
TEST(EncoderSenderFilter, AListedSenderIsConfirmedByAFreshListing) {
  FakeTree tree{{{0, kFirst.port}, {kLoopback, kSecond.port}}, false, {{}, std::chrono::microseconds(50)}};
  EncoderSenderFilter filter = tree.Filter();
  const EncoderIdentity encoder{100, 1, false};
  common::TimePoint t{};
  EXPECT_EQ(filter.Classify(kStranger, encoder, t), Verdict::kForeign);  // a listing, then a pause
  EXPECT_EQ(tree.clock.checks, 1);
  EXPECT_EQ(filter.Classify(kOtherStranger, encoder, t), Verdict::kForeign);  // paused: no listing
  EXPECT_EQ(filter.Classify({0x7f000002, kSecond.port}, encoder, t), Verdict::kForeign);  // not its address
  EXPECT_EQ(tree.clock.checks, 1);
  // The encoder's first datagram, in the pause: its port is listed, so it is listed again at once.
  EXPECT_EQ(filter.Classify(kFirst, encoder, t), Verdict::kNewEncoder);
  EXPECT_EQ(filter.Classify(kFirst, encoder, t), Verdict::kCurrent);
  EXPECT_EQ(tree.clock.checks, 2);
  // The encoder closed its second socket; a stranger sends from that port.
  tree.bound.pop_back();
  EXPECT_EQ(filter.Classify(kSecond, encoder, t), Verdict::kForeign);
  EXPECT_EQ(tree.clock.checks, 3);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(filter.Classify(kSecond, encoder, t), Verdict::kForeign);
  EXPECT_EQ(tree.clock.checks, 3);
  EXPECT_EQ(filter.Classify(kFirst, encoder, t), Verdict::kCurrent);
}

// A tree that refuses its descriptors is checked sender by sender where the host offers that,
// and its senders are strangers where it does not.
TEST(EncoderSenderFilter, ARefusedListingFallsBackToTheLookup) {
  for (bool withLookup : {true, false}) {
    FakeTree tree{{{0, kFirst.port}}, true, {{}, std::chrono::microseconds(50)}};
    EncoderSenderFilter filter = tree.Filter(withLookup);
    const EncoderIdentity encoder{100, 1, false};
    const common::TimePoint t{};
    EXPECT_EQ(filter.Classify(kStranger, encoder, t), Verdict::kForeign);
    EXPECT_EQ(filter.Classify(kFirst, encoder, t + milliseconds(10)),
              withLookup ? Verdict::kNewEncoder : Verdict::kForeign);
    EXPECT_EQ(tree.lookups, withLookup ? 2 : 0);
    EXPECT_EQ(tree.clock.checks, 2);
  }
}

// A new encoder's sockets are listed at its first datagram, whatever pause the strangers of the
// one before armed.
TEST(EncoderSenderFilter, ANewEncoderIsNotDelayedByAnOlderOnesStrangers) {
  for (bool listing : {true, false}) {
    FakeTree tree{{}, false, {{}, milliseconds(1)}};
    EncoderSenderFilter filter =
        listing ? tree.Filter()
                : EncoderSenderFilter([&](pid_t pid, SenderAddress a) { return pid == 200 && a == kSecond; },
                                      [&] { return tree.clock.now += milliseconds(1); });
    const common::TimePoint t{};
    EXPECT_EQ(filter.Classify(kStranger, {100, 1, false}, t), Verdict::kForeign);
    tree.bound = {{0, kSecond.port}};  // the next encoder's socket
    EXPECT_EQ(filter.Classify(kSecond, {200, 2, false}, t + std::chrono::microseconds(1)),
              Verdict::kNewEncoder)
        << listing;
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

// A socket of `type` bound to IPv6 `address`, on a port the system picks; -1 where the host has no
// IPv6.
int boundIpv6Socket(int type, const char* address, bool v6only, std::uint16_t& port) {
  int fd = ::socket(AF_INET6, type, 0);
  if (fd < 0) return -1;
  int only = v6only ? 1 : 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, address, &addr.sin6_addr);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin6_port);
  return fd;
}

// The listing finds what a child and its own child have bound, as IPv4 senders reach it, and
// nothing of the parent's, nor sockets that send no IPv4 UDP.
TEST(SenderCheck, ListsTheUdpPortsOfTheProcessTree) {
  std::uint16_t ingestPort = 0;
  int ingest = boundUdpSocket(ingestPort);
  auto check = SenderCheck::Open(ingestPort);
  ASSERT_TRUE(check) << check.error().Text();
  if (!(*check)->Listing()) GTEST_SKIP() << (*check)->Listing().error().Text();
  std::uint16_t parentPort = 0;
  int parent = boundUdpSocket(parentPort, INADDR_ANY);
  // The child's ports, in the order written: each expected listing, then each expected absence.
  struct Ports {
    std::uint16_t loopback = 0, wildcard = 0, dualStack = 0, mapped = 0, grandchild = 0;
    std::uint16_t ipv6Only = 0, tcp = 0;
    pid_t grandchildPid = 0;
  };
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(parent);
    ::close(ingest);
    Ports p;
    boundUdpSocket(p.loopback);
    boundUdpSocket(p.wildcard, INADDR_ANY);
    boundIpv6Socket(SOCK_DGRAM, "::", false, p.dualStack);
    boundIpv6Socket(SOCK_DGRAM, "::ffff:127.0.0.1", false, p.mapped);
    boundIpv6Socket(SOCK_DGRAM, "::", true, p.ipv6Only);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    p.tcp = ntohs(addr.sin_port);
    (void)::socket(AF_INET, SOCK_DGRAM, 0);  // never bound
    int toChild[2];
    (void)!::pipe(toChild);
    p.grandchildPid = ::fork();
    if (p.grandchildPid == 0) {
      boundUdpSocket(p.grandchild);
      (void)!::write(toChild[1], &p.grandchild, sizeof p.grandchild);
      ::pause();
      ::_exit(0);
    }
    (void)!::read(toChild[0], &p.grandchild, sizeof p.grandchild);
    (void)!::write(ready[1], &p, sizeof p);
    ::pause();
    ::_exit(0);
  }
  Ports p;
  ASSERT_EQ(::read(ready[0], &p, sizeof p), static_cast<ssize_t>(sizeof p));

  std::vector<BoundAddress> listed;
  ASSERT_TRUE((*check)->ListSockets(child, listed));
  auto found = [&](SenderAddress sender) {
    return std::any_of(listed.begin(), listed.end(), [&](BoundAddress b) { return b.Sends(sender); });
  };
  EXPECT_TRUE(found({kLoopback, p.loopback}));
  EXPECT_FALSE(found({0x7f000002, p.loopback}));  // bound to 127.0.0.1 alone
  EXPECT_TRUE(found({0x7f000002, p.wildcard}));
  EXPECT_TRUE(found({kLoopback, p.grandchild}));
  if (p.dualStack != 0) {  // where the host has IPv6
    EXPECT_TRUE(found({kLoopback, p.dualStack}));
    EXPECT_TRUE(found({kLoopback, p.mapped}));
    EXPECT_FALSE(found({kLoopback, p.ipv6Only}));
  }
  EXPECT_FALSE(found({kLoopback, p.tcp}));
  EXPECT_FALSE(found({kLoopback, parentPort}));
  EXPECT_FALSE(found({kLoopback, ingestPort}));
  EXPECT_EQ(listed.size(), p.dualStack != 0 ? 5u : 3u);

  ::kill(p.grandchildPid, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE((*check)->ListSockets(child, listed));  // gone: it holds nothing
  EXPECT_TRUE(listed.empty());
  EXPECT_FALSE((*check)->ListSockets(0, listed));
  for (int fd : {ingest, parent, ready[0], ready[1]}) ::close(fd);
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
