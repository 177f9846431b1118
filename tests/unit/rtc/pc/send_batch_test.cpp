#include "rtc/pc/send_batch.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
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

INSTANTIATE_TEST_SUITE_P(Segmenting, SendBatchTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "segmented" : "one_by_one"; });

}  // namespace
}  // namespace rtc::pc
