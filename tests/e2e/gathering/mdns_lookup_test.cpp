#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/multicast.hpp>
#include <future>
#include <thread>

#include "private_network.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/mdns_resolver.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;  // guards against a hang only
const auto kGroup = asio::ip::make_address_v4("224.0.0.251");

// Multicast inside the namespace: let loopback carry it.
bool EnableLoopbackMulticast() {
  return e2e::Run({"ip", "link", "set", "lo", "multicast", "on"}) == 0 &&
         e2e::Run({"ip", "route", "add", "224.0.0.0/4", "dev", "lo"}) == 0;
}

// A minimal responder on port 5353: answers every query with one A record for `name`, by unicast
// to the querier (RFC 6762 section 6.7), or stays silent.
class Responder {
 public:
  Responder(std::string name, std::array<std::uint8_t, 4> address) : socket_(io_) {
    socket_.open(udp::v4());
    socket_.set_option(udp::socket::reuse_address(true));
    socket_.bind({asio::ip::address_v4::any(), 5353});
    socket_.set_option(asio::ip::multicast::join_group(kGroup, asio::ip::address_v4::loopback()));
    thread_ = std::thread([this, name = std::move(name), address] { Serve(name, address); });
  }
  // An empty datagram ends Serve(); the socket is only used by its thread.
  ~Responder() {
    asio::io_context io;
    udp::socket waker(io, udp::v4());
    waker.send_to(asio::buffer(&queries_, 0), {asio::ip::address_v4::loopback(), 5353});
    thread_.join();
  }
  int Queries() const { return queries_.load(); }

 private:
  void Serve(const std::string& name, std::array<std::uint8_t, 4> address) {
    std::array<std::uint8_t, 1500> buffer{};
    udp::endpoint from;
    boost::system::error_code ec;
    while (socket_.receive_from(asio::buffer(buffer), from, 0, ec) > 0 && !ec) {
      ++queries_;
      std::vector<std::uint8_t> answer = {0, 0, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
      std::size_t start = 0;
      for (std::size_t dot = 0; dot <= name.size(); ++dot) {
        if (dot == name.size() || name[dot] == '.') {
          answer.push_back(static_cast<std::uint8_t>(dot - start));
          answer.insert(answer.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                        name.begin() + static_cast<std::ptrdiff_t>(dot));
          start = dot + 1;
        }
      }
      answer.insert(answer.end(), {0, 0, 1, 0x80, 1, 0, 0, 0, 120, 0, 4});
      answer.insert(answer.end(), address.begin(), address.end());
      socket_.send_to(asio::buffer(answer), from, 0, ec);
    }
  }

  asio::io_context io_;
  udp::socket socket_;
  std::thread thread_;
  std::atomic<int> queries_{0};
};

common::Result<asio::ip::address> Lookup(const std::string& name, std::chrono::milliseconds timeout) {
  rtc::pc::EventLoop io(1);
  std::promise<common::Result<asio::ip::address>> result;
  rtc::pc::MdnsResolverSettings settings;
  settings.timeout = timeout;
  rtc::pc::MdnsLookup::Start(
      io.Context(), name, [&](common::Result<asio::ip::address> r) { result.set_value(std::move(r)); },
      settings);
  auto future = result.get_future();
  if (future.wait_for(kHangGuard) != std::future_status::ready) return common::Fail("hang");
  return future.get();
}

class MdnsInPrivateNetwork : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (e2e::InPrivateNetwork()) multicastReady_ = EnableLoopbackMulticast();
  }
  void SetUp() override {
    // Never multicast on the machine's real interfaces.
    if (!e2e::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
    ASSERT_TRUE(multicastReady_);
  }
  static inline bool multicastReady_ = false;
};

TEST_F(MdnsInPrivateNetwork, ResolvesTheNameFromTheUnicastAnswer) {
  Responder responder("0b5e0d3c-1111-2222-3333-444455556666.local", {127, 0, 0, 42});
  auto address = Lookup("0B5E0D3C-1111-2222-3333-444455556666.local", 2000ms);
  ASSERT_TRUE(address.has_value()) << address.error().Text();
  EXPECT_EQ(address->to_string(), "127.0.0.42");
  EXPECT_GE(responder.Queries(), 1);
}

TEST_F(MdnsInPrivateNetwork, GivesUpAfterTheTimeoutWhenOnlyOtherNamesAnswer) {
  Responder responder("someone-else.local", {127, 0, 0, 43});
  auto address = Lookup("nobody.local", 300ms);
  ASSERT_FALSE(address.has_value());
  EXPECT_EQ(address.error().Text(), "mdns: no answer for nobody.local");
  EXPECT_GE(responder.Queries(), 1) << "the query went out and was answered for another name";
}

}  // namespace
