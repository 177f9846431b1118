#include "rtc/pc/send_batch.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rtc/pc/secure_rtp_transport.hpp"

namespace rtc::pc {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// Datagrams of the given sizes, each filled with its own index so that a merge, a split or a
// reordering shows.
std::vector<Bytes> DatagramsOf(const std::vector<std::size_t>& sizes) {
  std::vector<Bytes> datagrams;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    datagrams.emplace_back(sizes[i], static_cast<std::uint8_t>(i));
  return datagrams;
}

std::vector<std::size_t> Repeat(std::size_t size, std::size_t count, std::vector<std::size_t> tail = {}) {
  std::vector<std::size_t> sizes(count, size);
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

class SendBatchTest : public ::testing::TestWithParam<bool> {
 protected:
  SendBatchTest() : sender(std::make_shared<ip::udp::socket>(io)), receiver(io) {
    const ip::udp::endpoint loopback(ip::address_v4::loopback(), 0);
    sender->open(ip::udp::v4());
    sender->bind(loopback);
    receiver.open(ip::udp::v4());
    receiver.bind(loopback);
    receiver.set_option(ip::udp::socket::receive_buffer_size(1 << 20));
    receiver.non_blocking(true);
  }

  // What the receiver has, one entry per datagram, waiting briefly for the last to arrive.
  std::vector<Bytes> Received(std::size_t expected) {
    std::vector<Bytes> got;
    Bytes buffer(65536);
    for (int idle = 0; idle < 200 && got.size() < expected;) {
      boost::system::error_code ec;
      const std::size_t n = receiver.receive(boost::asio::buffer(buffer), 0, ec);
      if (ec) {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      got.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return got;
  }

  boost::asio::io_context io;
  std::shared_ptr<ip::udp::socket> sender;
  ip::udp::socket receiver;
};

TEST_P(SendBatchTest, EveryDatagramArrivesWholeAndInOrder) {
  const bool segmenting = GetParam();
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"one frame: full packets and a shorter last", Repeat(1216, 5, {700})},
      {"frames back to back", {1216, 1216, 700, 1216, 1216, 1216, 400, 1216}},
      {"sizes that never form a run", {300, 80, 81, 1216, 90, 1216}},
      {"a longer datagram after a shorter one", {500, 500, 900, 900}},
      {"one datagram", {1216}},
      {"more than one message holds", Repeat(1216, 60)},
      {"more than the batch holds", Repeat(1000, 70, {10})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto datagrams = DatagramsOf(c.sizes);
    const auto path = SendPath::Make(sender, receiver.local_endpoint());
    SendBatch batch;
    batch.SetSegmenting(segmenting && batch.Segmenting());
    {
      SendBatch::Scope scope(batch);
      for (const Bytes& datagram : datagrams) SendBatch::Current()->Add(path, datagram);
    }
    EXPECT_EQ(Received(datagrams.size()), datagrams);
    // Loopback on a current kernel segments: a refusal would leave only the one-by-one path tested.
    EXPECT_EQ(batch.Segmenting(), segmenting);
  }
}

TEST_P(SendBatchTest, DatagramsForTwoDestinationsOnOneSocketStayApart) {
  ip::udp::socket other(io);
  other.open(ip::udp::v4());
  other.bind({ip::address_v4::loopback(), 0});
  other.non_blocking(true);
  const auto toReceiver = SendPath::Make(sender, receiver.local_endpoint());
  const auto toOther = SendPath::Make(sender, other.local_endpoint());
  const auto datagrams = DatagramsOf(Repeat(1216, 4));
  SendBatch batch;
  batch.SetSegmenting(GetParam() && batch.Segmenting());
  {
    SendBatch::Scope scope(batch);
    batch.Add(toReceiver, datagrams[0]);
    batch.Add(toReceiver, datagrams[1]);
    batch.Add(toOther, datagrams[2]);
    batch.Add(toReceiver, datagrams[3]);
  }
  EXPECT_EQ(Received(3), (std::vector<Bytes>{datagrams[0], datagrams[1], datagrams[3]}));
  Bytes buffer(65536);
  boost::system::error_code ec;
  std::size_t n = 0;
  for (int i = 0; i < 200; ++i) {
    n = other.receive(boost::asio::buffer(buffer), 0, ec);
    if (!ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(ec);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)), datagrams[2]);
}

// What a child process measured, by name.
using Measures = std::map<std::string, std::uint64_t>;

constexpr int kNoNamespace = 77;

// Runs `measure` in a forked child that first enters a network namespace of its own and gives its
// loopback an MTU of `mtu`, as a real interface would have; the namespace ends with the child.
// Nullopt when this process may not make one. A crash of the child fails the test.
std::optional<Measures> MeasureOnPrivateLoopback(int mtu, const std::function<Measures()>& measure) {
  int fds[2];
  if (::pipe(fds) != 0) return Measures{};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string up = "ip link set lo mtu " + std::to_string(mtu) + " up";
    if (::unshare(CLONE_NEWNET) != 0 || std::system(up.c_str()) != 0) ::_exit(kNoNamespace);
    std::ostringstream out;
    for (const auto& [name, value] : measure()) out << name << ' ' << value << '\n';
    const std::string text = out.str();
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoNamespace) return std::nullopt;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the measuring child failed: " << status;
  Measures measures;
  std::istringstream in(text);
  std::string name;
  for (std::uint64_t value; in >> name >> value;) measures[name] = value;
  return measures;
}

// A sender and a receiver on the namespace's loopback, the receiver's datagrams counted and sized.
struct LoopbackLink {
  explicit LoopbackLink(const ip::address& address)
      : sender(std::make_shared<ip::udp::socket>(io)), receiver(io) {
    sender->open(address.is_v4() ? ip::udp::v4() : ip::udp::v6());
    sender->bind({address, 0});
    receiver.open(address.is_v4() ? ip::udp::v4() : ip::udp::v6());
    receiver.bind({address, 0});
    receiver.set_option(ip::udp::socket::receive_buffer_size(1 << 20));
    receiver.non_blocking(true);
    path = SendPath::Make(sender, receiver.local_endpoint());
  }

  void Send(SendBatch& batch, const std::vector<std::size_t>& sizes) {
    SendBatch::Scope scope(batch);
    for (const Bytes& datagram : DatagramsOf(sizes)) batch.Add(path, datagram);
  }

  // Receives until `expected` datagrams came or none came for a while, then takes what else is
  // queued: a datagram sent that should not have been is counted too.
  void Receive(std::size_t expected) {
    Bytes buffer(65536);
    for (int idle = 0; idle < 200;) {
      boost::system::error_code ec;
      const std::size_t n = receiver.receive(boost::asio::buffer(buffer), 0, ec);
      if (!ec) {
        ++received;
        largest = std::max<std::uint64_t>(largest, n);
      } else if (received >= expected) {
        return;
      } else {
        ++idle;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  boost::asio::io_context io;
  std::shared_ptr<ip::udp::socket> sender;
  ip::udp::socket receiver;
  std::shared_ptr<const SendPath> path;
  std::uint64_t received = 0;
  std::uint64_t largest = 0;
};

// A frame's packets at the largest size a peer's path takes, the one the encoder used to send
// (1,472 bytes of RTP and the GCM tag) and one byte over the limit: the last two never leave.
TEST(SendBatchSmallMtuTest, NoDatagramOverAPeersPathLeaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  const auto measures = MeasureOnPrivateLoopback(1280, [] {
    Measures measures;
    for (const auto& [family, address] : {std::pair{"v4", ip::address(ip::address_v4::loopback())},
                                          std::pair{"v6", ip::address(ip::address_v6::loopback())}}) {
      LoopbackLink link(address);
      SendBatch batch;
      link.Send(batch, Repeat(SendBatch::kDatagramRoom, 5, {1488, SendBatch::kDatagramRoom + 1, 700}));
      link.Receive(6);
      const std::string prefix = std::string(family) + ".";
      measures[prefix + "received"] = link.received;
      measures[prefix + "largest"] = link.largest;
      measures[prefix + "refusedRuns"] = batch.GetCounters().refusedRuns;
      measures[prefix + "tooLongDropped"] = batch.GetCounters().tooLongDropped;
    }
    return measures;
  });
  if (!measures) GTEST_SKIP() << "no network namespace here";
  for (const std::string family : {"v4", "v6"}) {
    SCOPED_TRACE(family);
    EXPECT_EQ(measures->at(family + ".received"), 6u);
    EXPECT_EQ(measures->at(family + ".largest"), mux::kMaxDatagramSize);
    EXPECT_EQ(measures->at(family + ".refusedRuns"), 0u) << "a run at the limit fits a 1,280-byte link";
    EXPECT_EQ(measures->at(family + ".tooLongDropped"), 2u);
  }
}

// An IPv4 route below 1,260 bytes refuses a run of full-size segments. The batch asks once, then
// sends that path's runs one by one (the kernel fragments them); a socket that forbids
// fragmenting has each such datagram refused alone, dropped and counted, and the rest still go.
TEST(SendBatchSmallMtuTest, ARouteThatRefusesSegmentsIsAskedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  constexpr int kFlushes = 3;
  const auto measures = MeasureOnPrivateLoopback(1200, [] {
    Measures measures;
    SendBatch batch;
    if (!batch.Segmenting()) return measures;
    LoopbackLink fragmenting(ip::address_v4::loopback());
    for (int flush = 0; flush < kFlushes; ++flush)
      fragmenting.Send(batch, Repeat(SendBatch::kDatagramRoom, 5));
    fragmenting.Receive(5 * kFlushes);
    measures["fragmenting.received"] = fragmenting.received;
    measures["fragmenting.refusedRuns"] = batch.GetCounters().refusedRuns;

    SendBatch strict;
    LoopbackLink unfragmented(ip::address_v4::loopback());
    const int probe = IP_PMTUDISC_PROBE;  // the don't-fragment bit, and the interface's MTU as the limit
    ::setsockopt(unfragmented.sender->native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    unfragmented.Send(strict, Repeat(SendBatch::kDatagramRoom, 3, {300}));
    unfragmented.Receive(1);
    measures["unfragmented.received"] = unfragmented.received;
    measures["unfragmented.largest"] = unfragmented.largest;
    measures["unfragmented.tooLongDropped"] = strict.GetCounters().tooLongDropped;
    return measures;
  });
  if (!measures) GTEST_SKIP() << "no network namespace here";
  if (measures->empty()) GTEST_SKIP() << "this kernel does not segment UDP";
  EXPECT_EQ(measures->at("fragmenting.received"), 5u * kFlushes);
  EXPECT_EQ(measures->at("fragmenting.refusedRuns"), 1u) << "refused again on a later flush";
  EXPECT_EQ(measures->at("unfragmented.received"), 1u);
  EXPECT_EQ(measures->at("unfragmented.largest"), 300u);
  EXPECT_EQ(measures->at("unfragmented.tooLongDropped"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Segmenting, SendBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "segmented" : "one_by_one"; });

}  // namespace
}  // namespace rtc::pc
