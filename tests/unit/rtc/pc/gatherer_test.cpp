#include "rtc/pc/gatherer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/host_addresses.hpp"
#include "rtc/stun/message.hpp"
#include "rtc/stun/message_builder.hpp"

namespace rtc::pc {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::address_v4::loopback();
// Only guards against a hang; no test depends on how long gathering takes.
constexpr auto kHangGuard = 20s;

// A STUN server on 127.0.0.1 that reads one request and answers it as `answer` decides.
class FakeStunServer {
 public:
  enum class Answer { kSilent, kMapped, kMappedToSender, kError };

  explicit FakeStunServer(Answer answer, stun::Address mapped = {})
      : socket_(io_, {kLoopback, 0}), port_(socket_.local_endpoint().port()) {
    thread_ = std::thread([this, answer, mapped] { Serve(answer, mapped); });
  }
  // An empty datagram ends Serve() if it is still waiting; the socket is only used by its thread.
  ~FakeStunServer() {
    asio::io_context io;
    udp::socket waker(io, udp::v4());
    waker.send_to(asio::buffer(&port_, 0), {kLoopback, port_});
    thread_.join();
  }
  ice::IceUrl Url() const { return {ice::IceScheme::kStun, "127.0.0.1", port_, ice::IceTransport::kUdp}; }
  // The request that arrived, if one did (read after gathering has completed).
  std::optional<std::vector<std::uint8_t>> Request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void Serve(Answer answer, stun::Address mapped) {
    std::array<std::uint8_t, 1500> buffer{};
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t size = socket_.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec || size == 0) return;
    {
      std::lock_guard lock(mu_);
      request_.emplace(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    }
    auto request = stun::ParseMessage(std::span(buffer.data(), size));
    if (answer == Answer::kSilent || !request) return;
    if (answer == Answer::kMappedToSender) {
      mapped.family = stun::Address::Family::kIPv4;
      auto bytes = from.address().to_v4().to_bytes();
      std::copy(bytes.begin(), bytes.end(), mapped.bytes.begin());
      mapped.port = from.port();
    }
    std::array<std::uint8_t, 256> out{};
    const bool error = answer == Answer::kError;
    stun::MessageBuilder builder(
        out, error ? stun::MessageClass::kErrorResponse : stun::MessageClass::kSuccessResponse,
        stun::kMethodBinding, request->transactionId);
    if (error) {
      builder.AddErrorCode(400, "Bad Request");
    } else {
      builder.AddXorMappedAddress(mapped);
    }
    builder.AddFingerprint();
    auto bytes = builder.Finish();
    if (bytes) socket_.send_to(asio::buffer(bytes->data(), bytes->size()), from, 0, ec);
  }

  asio::io_context io_;
  udp::socket socket_;
  std::uint16_t port_;
  std::thread thread_;
  std::mutex mu_;
  std::optional<std::vector<std::uint8_t>> request_;
};

stun::Address Ipv4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  stun::Address out;
  std::copy(address.begin(), address.end(), out.bytes.begin());
  out.port = port;
  return out;
}

struct Outcome {
  std::vector<GatheredCandidate> reported;  // through the candidate handler
  std::vector<GatheredCandidate> listed;    // Candidates() after completion
};

// Runs one gathering to completion.
Outcome Gather(rtc::pc::EventLoop& io, std::vector<ice::IceUrl> servers, GathererSettings settings) {
  auto gatherer = Gatherer::Create(io.Context(), std::move(servers), std::move(settings));
  std::promise<void> done;
  std::vector<GatheredCandidate> reported;
  gatherer->Start([&](const GatheredCandidate& c) { reported.push_back(c); }, [&] { done.set_value(); });
  EXPECT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(gatherer->IsComplete());
  return {reported, gatherer->Candidates()};
}

GathererSettings LoopbackOnly(std::chrono::milliseconds stunTimeout = 5000ms) {
  GathererSettings settings;
  settings.stunTimeout = stunTimeout;
  settings.hostAddresses = {kLoopback};
  return settings;
}

TEST(Gatherer, HostCandidateOwnsABoundSocketThatCarriesTraffic) {
  rtc::pc::EventLoop io(1);
  Outcome out = Gather(io, {}, LoopbackOnly());
  ASSERT_EQ(out.listed.size(), 1u);
  const GatheredCandidate& host = out.listed[0];
  EXPECT_EQ(host.candidate.type, ice::CandidateType::kHost);
  EXPECT_EQ(host.candidate.address, "127.0.0.1");
  EXPECT_EQ(host.candidate.component, 1);
  EXPECT_EQ(host.candidate.transport, "udp");
  EXPECT_EQ(host.candidate.priority,
            ice::CandidatePriority(ice::CandidateType::kHost, ice::LocalPreference(false, 0), 1));
  EXPECT_FALSE(host.candidate.foundation.empty());
  EXPECT_FALSE(host.candidate.relatedAddress.has_value());
  ASSERT_TRUE(host.socket && host.socket->is_open());
  EXPECT_EQ(host.socket->local_endpoint(), udp::endpoint(kLoopback, host.candidate.port));
  ASSERT_EQ(out.reported.size(), 1u);
  EXPECT_EQ(out.reported[0].socket, host.socket);

  // The handed-over socket receives what is sent to the candidate's address.
  asio::io_context local;
  udp::socket peer(local, {kLoopback, 0});
  const std::array<std::uint8_t, 3> ping = {1, 2, 3};
  peer.send_to(asio::buffer(ping), {kLoopback, host.candidate.port});
  std::array<std::uint8_t, 16> got{};
  udp::endpoint from;
  EXPECT_EQ(host.socket->receive_from(asio::buffer(got), from), ping.size());
  EXPECT_EQ(from, peer.local_endpoint());
}

TEST(Gatherer, DefaultHostAddressesAreThoseOfTheMachine) {
  rtc::pc::EventLoop io(1);
  Outcome out = Gather(io, {}, {});
  std::set<std::string> want;
  for (const auto& address : ChooseHostAddresses(ListInterfaceAddresses())) want.insert(address.to_string());
  std::set<std::string> got;
  std::set<std::uint16_t> ports;
  for (const auto& c : out.listed) {
    EXPECT_EQ(c.candidate.type, ice::CandidateType::kHost);
    got.insert(c.candidate.address);
    ports.insert(c.candidate.port);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(ports.size(), out.listed.size()) << "each host address has a socket of its own";
}

TEST(Gatherer, ServerReflexiveCandidateComesFromAFreshSocketWithItsBase) {
  FakeStunServer server(FakeStunServer::Answer::kMapped, Ipv4({192, 0, 2, 77}, 40000));
  rtc::pc::EventLoop io(1);
  Outcome out = Gather(io, {server.Url()}, LoopbackOnly());
  ASSERT_EQ(out.listed.size(), 2u);
  const GatheredCandidate& host = out.listed[0];
  const GatheredCandidate& srflx = out.listed[1];
  EXPECT_EQ(host.candidate.type, ice::CandidateType::kHost);
  EXPECT_EQ(srflx.candidate.type, ice::CandidateType::kServerReflexive);
  EXPECT_EQ(srflx.candidate.address, "192.0.2.77");
  EXPECT_EQ(srflx.candidate.port, 40000);
  EXPECT_EQ(srflx.candidate.relatedAddress, "127.0.0.1");
  ASSERT_TRUE(srflx.socket && srflx.socket->is_open());
  EXPECT_NE(srflx.socket, host.socket);
  EXPECT_EQ(srflx.candidate.relatedPort, srflx.socket->local_endpoint().port());
  EXPECT_NE(srflx.candidate.relatedPort, host.candidate.port);
  EXPECT_NE(srflx.candidate.foundation, host.candidate.foundation);
  EXPECT_LT(srflx.candidate.priority, host.candidate.priority);
  EXPECT_EQ(out.reported.size(), 2u);

  auto request = server.Request();
  ASSERT_TRUE(request.has_value());
  auto parsed = stun::ParseMessage(*request);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  EXPECT_EQ(parsed->messageClass, stun::MessageClass::kRequest);
  EXPECT_EQ(parsed->method, stun::kMethodBinding);
}

TEST(Gatherer, EveryKeptSocketIsAnOwnAddressUntilItsLastReferenceGoes) {
  FakeStunServer server(FakeStunServer::Answer::kMapped, Ipv4({192, 0, 2, 77}, 40000));
  rtc::pc::EventLoop io(1);
  GathererSettings settings = LoopbackOnly();
  settings.ownAddresses = io.OwnSockets();
  std::vector<udp::endpoint> bound;
  {
    Outcome out = Gather(io, {server.Url()}, settings);
    ASSERT_EQ(out.listed.size(), 2u);
    for (const GatheredCandidate& gathered : out.listed) {
      bound.push_back(gathered.socket->local_endpoint());
      EXPECT_TRUE(io.OwnSockets()->Names(bound.back())) << bound.back();
      // The loopback and wildcard names of the same port reach the same socket.
      EXPECT_TRUE(io.OwnSockets()->Names({asio::ip::address_v4::any(), bound.back().port()}));
    }
  }
  // The probe's completion handlers still hold the gatherer for a moment on the loop's thread.
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (std::ranges::any_of(bound, [&](const udp::endpoint& e) { return io.OwnSockets()->Names(e); }) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  for (const udp::endpoint& e : bound) EXPECT_FALSE(io.OwnSockets()->Names(e)) << e;
}

TEST(Gatherer, OutcomeNamesWhyNoSocketCouldBeOpened) {
  rtc::pc::EventLoop io(1);
  GathererSettings settings;
  settings.hostAddresses = {asio::ip::make_address("192.0.2.1")};  // not an address of this machine
  auto gatherer = Gatherer::Create(io.Context(), {}, settings);
  std::promise<void> done;
  gatherer->Start(nullptr, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  auto outcome = gatherer->Outcome();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().Text(), "no UDP socket could be opened: Cannot assign requested address");

  settings.hostAddresses = {kLoopback};
  auto working = Gatherer::Create(io.Context(), {}, settings);
  std::promise<void> workingDone;
  working->Start(nullptr, [&] { workingDone.set_value(); });
  ASSERT_EQ(workingDone.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_TRUE(working->Outcome());
}

TEST(Gatherer, EndsProbesWithoutCandidateOnRedundantOrErrorAnswers) {
  // Without NAT the mapped address equals the probe's own base: redundant. An error response ends
  // the probe at once. Both finish long before the (default, 5 s) answer timeout would.
  for (auto answer : {FakeStunServer::Answer::kMappedToSender, FakeStunServer::Answer::kError}) {
    FakeStunServer server(answer);
    rtc::pc::EventLoop io(1);
    Outcome out = Gather(io, {server.Url()}, LoopbackOnly());
    ASSERT_EQ(out.listed.size(), 1u) << static_cast<int>(answer);
    EXPECT_EQ(out.listed[0].candidate.type, ice::CandidateType::kHost);
    EXPECT_TRUE(server.Request().has_value());
  }
}

TEST(Gatherer, SilentServerLeavesHostCandidatesAfterTheTimeout) {
  FakeStunServer server(FakeStunServer::Answer::kSilent);
  rtc::pc::EventLoop io(1);
  // The same server listed twice is probed twice; neither probe may block completion.
  Outcome out = Gather(io, {server.Url(), server.Url()}, LoopbackOnly(200ms));
  ASSERT_EQ(out.listed.size(), 1u);
  EXPECT_EQ(out.listed[0].candidate.type, ice::CandidateType::kHost);
  EXPECT_TRUE(server.Request().has_value());
}

TEST(Gatherer, IgnoresUrlsItCannotProbe) {
  rtc::pc::EventLoop io(1);
  const std::vector<ice::IceUrl> servers = {
      {ice::IceScheme::kStuns, "127.0.0.1", 5349, ice::IceTransport::kUdp},
      {ice::IceScheme::kTurn, "127.0.0.1", 3478, ice::IceTransport::kUdp}};
  Outcome out = Gather(io, servers, LoopbackOnly());
  EXPECT_EQ(out.listed.size(), 1u);
}

TEST(Gatherer, CloseDuringGatheringFiresCompletionAndKeepsHostSockets) {
  FakeStunServer server(FakeStunServer::Answer::kSilent);
  rtc::pc::EventLoop io(1);
  auto gatherer = Gatherer::Create(io.Context(), {server.Url()}, LoopbackOnly());
  std::promise<void> hostSeen;
  std::promise<void> done;
  int completions = 0;
  gatherer->Start([&](const GatheredCandidate&) { hostSeen.set_value(); },
                  [&] {
                    ++completions;
                    done.set_value();
                  });
  ASSERT_EQ(hostSeen.get_future().wait_for(kHangGuard), std::future_status::ready);
  EXPECT_FALSE(gatherer->IsComplete()) << "the 5 s probe is still waiting";
  gatherer->Close();
  ASSERT_EQ(done.get_future().wait_for(kHangGuard), std::future_status::ready);
  gatherer->Close();
  EXPECT_TRUE(gatherer->IsComplete());
  auto candidates = gatherer->Candidates();
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_TRUE(candidates[0].socket->is_open());
  // Let a second Close run on the strand before counting.
  std::promise<void> flushed;
  asio::post(io.Context(), [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_EQ(completions, 1);
}

TEST(Gatherer, CloseBeforeStartCompletesWithNothing) {
  rtc::pc::EventLoop io(1);
  auto gatherer = Gatherer::Create(io.Context(), {}, LoopbackOnly());
  gatherer->Close();
  bool started = false;
  gatherer->Start([&](const GatheredCandidate&) { started = true; }, [&] { started = true; });
  std::promise<void> flushed;
  asio::post(io.Context(), [&] { flushed.set_value(); });
  flushed.get_future().wait();
  EXPECT_TRUE(gatherer->IsComplete());
  EXPECT_TRUE(gatherer->Candidates().empty());
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace rtc::pc
