#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <thread>

#include "private_network.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/gatherer.hpp"
#include "rtc/stun/message.hpp"
#include "rtc/stun/message_builder.hpp"

namespace {

namespace asio = boost::asio;
namespace stun = rtc::stun;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto kHangGuard = 20s;  // guards against a hang only
constexpr auto kServerStartLimit = 5s;

std::uint16_t FreeUdpPort() {
  asio::io_context io;
  udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  return socket.local_endpoint().port();
}

// True once a binding request to 127.0.0.1:port gets a success response.
bool StunAnswers(std::uint16_t port) {
  asio::io_context io;
  udp::socket socket(io, {asio::ip::address_v4::loopback(), 0});
  stun::TransactionId id{};
  id[0] = 1;
  std::array<std::uint8_t, 64> buffer{};
  stun::MessageBuilder builder(buffer, stun::MessageClass::kRequest, stun::kMethodBinding, id);
  auto request = builder.Finish();
  if (!request) return false;
  socket.send_to(asio::buffer(request->data(), request->size()), {asio::ip::address_v4::loopback(), port});
  std::array<std::uint8_t, 1500> answer{};
  std::size_t size = 0;
  socket.async_receive(asio::buffer(answer), [&](boost::system::error_code ec, std::size_t n) {
    if (!ec) size = n;
  });
  io.run_for(100ms);
  auto parsed = stun::ParseMessage(std::span(answer.data(), size));
  return size > 0 && parsed && parsed->messageClass == stun::MessageClass::kSuccessResponse;
}

// coturn as a STUN-only server on 127.0.0.1:port, behind a source NAT that rewrites requests to
// come from 127.0.0.9, so the reflexive address differs from the host address.
class NattedCoturn {
 public:
  explicit NattedCoturn(std::uint16_t port)
      : port_(port),
        natReady_(InstallSourceNat(port)),
        server_({"turnserver", "-n", "--listening-ip=127.0.0.1", "--listening-port=" + std::to_string(port),
                 "--stun-only", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--no-rfc5780",
                 "--log-file=stdout", "--simple-log"}) {}

  // Waits until the server answers.
  bool Ready() const {
    if (!natReady_ || !server_.Started()) return false;
    for (auto waited = 0ms; waited < kServerStartLimit; waited += 100ms) {
      if (StunAnswers(port_)) return true;
    }
    return false;
  }

 private:
  static bool InstallSourceNat(std::uint16_t port) {
    return e2e::Run({"nft", "add", "table", "ip", "nat"}) == 0 &&
           e2e::Run({"nft", "add chain ip nat post { type nat hook postrouting priority 100 ; }"}) == 0 &&
           e2e::Run({"nft", "add", "rule", "ip", "nat", "post", "ip", "daddr", "127.0.0.1", "udp", "dport",
                     std::to_string(port), "snat", "to", "127.0.0.9"}) == 0;
  }

  std::uint16_t port_;
  bool natReady_;
  e2e::ChildProcess server_;
};

// The sockets of the candidates belong to `io`, which must outlive them.
std::vector<rtc::pc::GatheredCandidate> GatherAll(rtc::pc::EventLoop& io,
                                                  std::vector<rtc::ice::IceUrl> servers,
                                                  rtc::pc::GathererSettings settings) {
  auto gatherer = rtc::pc::Gatherer::Create(io.Context(), std::move(servers), std::move(settings));
  std::promise<void> done;
  gatherer->Start(nullptr, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  return gatherer->Candidates();
}

rtc::ice::IceUrl StunUrl(std::uint16_t port) {
  return {rtc::ice::IceScheme::kStun, "127.0.0.1", port, rtc::ice::IceTransport::kUdp};
}

TEST(GatheringInPrivateNetwork, CoturnBehindNatGivesAServerReflexiveCandidate) {
  if (!e2e::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
  const std::uint16_t port = FreeUdpPort();
  NattedCoturn coturn(port);
  ASSERT_TRUE(coturn.Ready()) << "coturn did not answer on port " << port;

  // Default settings: the namespace has only loopback, so the host candidate falls back to it.
  rtc::pc::EventLoop io(1);
  auto candidates = GatherAll(io, {StunUrl(port)}, {});
  ASSERT_EQ(candidates.size(), 2u);
  const auto& host = candidates[0];
  const auto& srflx = candidates[1];
  EXPECT_EQ(host.candidate.type, rtc::ice::CandidateType::kHost);
  EXPECT_EQ(host.candidate.address, "127.0.0.1");
  EXPECT_EQ(srflx.candidate.type, rtc::ice::CandidateType::kServerReflexive);
  EXPECT_EQ(srflx.candidate.address, "127.0.0.9");
  EXPECT_EQ(srflx.candidate.relatedAddress, "127.0.0.1");
  ASSERT_TRUE(srflx.socket && srflx.socket->is_open());
  EXPECT_EQ(srflx.candidate.relatedPort, srflx.socket->local_endpoint().port());
  EXPECT_EQ(rtc::ice::FormatCandidate(srflx.candidate),
            "candidate:" + srflx.candidate.foundation + " 1 udp " + std::to_string(srflx.candidate.priority) +
                " 127.0.0.9 " + std::to_string(srflx.candidate.port) + " typ srflx raddr 127.0.0.1 rport " +
                std::to_string(*srflx.candidate.relatedPort));
}

TEST(GatheringInPrivateNetwork, NoServerListeningLeavesOnlyTheHostCandidate) {
  if (!e2e::InPrivateNetwork()) GTEST_SKIP() << "needs a private network namespace (root)";
  rtc::pc::GathererSettings settings;
  settings.stunTimeout = 300ms;
  rtc::pc::EventLoop io(1);
  auto candidates = GatherAll(io, {StunUrl(FreeUdpPort())}, settings);
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].candidate.type, rtc::ice::CandidateType::kHost);
  EXPECT_EQ(candidates[0].candidate.address, "127.0.0.1");
}

}  // namespace
