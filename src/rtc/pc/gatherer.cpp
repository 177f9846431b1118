#include "rtc/pc/gatherer.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>

#include "common/random.hpp"
#include "rtc/pc/host_addresses.hpp"
#include "rtc/pc/udp_open.hpp"
#include "rtc/stun/message.hpp"
#include "rtc/stun/message_builder.hpp"

namespace rtc::pc {

namespace asio = boost::asio;
using boost::asio::ip::udp;

namespace {

constexpr std::uint16_t kComponentRtp = 1;  // one component: RTP and RTCP share it (rtcp-mux)
constexpr std::string_view kUdp = "udp";
// A binding request with FINGERPRINT is 28 bytes; a response with XOR-MAPPED-ADDRESS and a few
// server attributes stays far below the 548-byte minimum MTU RFC 8489 section 6.1 assumes.
constexpr std::size_t kRequestBufferSize = 64;
constexpr std::size_t kResponseBufferSize = 1500;

asio::ip::address ToAsio(const stun::Address& address) {
  if (address.family == stun::Address::Family::kIPv4) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return asio::ip::address_v4(bytes);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

// The local address the kernel's route to `server` leaves from. Connecting a UDP socket only
// selects the route; nothing is sent.
std::optional<asio::ip::address> SourceAddressTowards(asio::io_context& io, const udp::endpoint& server) {
  boost::system::error_code ec;
  udp::socket route(io);
  OpenUdpSocket(route, server.protocol(), ec);
  if (!ec) route.connect(server, ec);
  if (ec) return std::nullopt;
  udp::endpoint local = route.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

// A socket whose port stays registered as the process's own until its last reference goes.
struct RegisteredSocket {
  explicit RegisteredSocket(asio::io_context& io) : socket(io) {}
  udp::socket socket;
  OwnAddresses::Registration registration;
};

}  // namespace

// One server-reflexive probe: one STUN URL over one address family.
struct Gatherer::Probe {
  Probe(asio::io_context& io, ice::IceUrl url, udp protocol)
      : url(std::move(url)), protocol(protocol), resolver(io), timer(io) {}

  ice::IceUrl url;
  udp protocol;
  udp::resolver resolver;
  asio::steady_timer timer;
  // Bound when the request goes out; handed to the candidate on success, else closed.
  std::shared_ptr<udp::socket> socket;
  udp::endpoint server;
  udp::endpoint sender;
  stun::TransactionId transactionId{};
  std::array<std::uint8_t, kResponseBufferSize> response{};
  bool ended = false;
};

Gatherer::Gatherer(asio::io_context& io, std::vector<ice::IceUrl> servers, GathererSettings settings)
    : io_(io), strand_(asio::make_strand(io)), servers_(std::move(servers)), settings_(std::move(settings)) {}

Gatherer::~Gatherer() = default;

std::shared_ptr<Gatherer> Gatherer::Create(asio::io_context& io, std::vector<ice::IceUrl> servers,
                                           GathererSettings settings) {
  return std::make_shared<Gatherer>(io, std::move(servers), std::move(settings));
}

void Gatherer::Start(CandidateHandler onCandidate, CompleteHandler onComplete) {
  asio::dispatch(strand_, [self = shared_from_this(), onCandidate = std::move(onCandidate),
                           onComplete = std::move(onComplete)]() mutable {
    if (self->started_ || self->closed_) return;
    self->started_ = true;
    self->onCandidate_ = std::move(onCandidate);
    self->onComplete_ = std::move(onComplete);
    self->Begin();
  });
}

void Gatherer::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->closed_) return;
    self->closed_ = true;
    for (const auto& probe : std::vector(self->probes_)) self->EndProbe(probe);
    self->Complete();
  });
}

std::vector<GatheredCandidate> Gatherer::Candidates() const {
  common::MutexLock lock(mu_);
  return candidates_;
}

bool Gatherer::IsComplete() const {
  common::MutexLock lock(mu_);
  return complete_;
}

common::Status Gatherer::Outcome() const {
  common::MutexLock lock(mu_);
  if (!complete_ || !candidates_.empty()) return {};
  if (socketFailure_)
    return common::Fail(common::Error::Wrap("no UDP socket could be opened", *socketFailure_));
  return common::Fail("no local candidate was gathered");
}

common::Result<std::shared_ptr<udp::socket>> Gatherer::BindSocket(const udp::endpoint& local) {
  auto holder = std::make_shared<RegisteredSocket>(io_);
  boost::system::error_code ec;
  OpenUdpSocket(holder->socket, local.protocol(), ec);
  if (!ec) holder->socket.bind(local, ec);
  const udp::endpoint bound = ec ? udp::endpoint{} : holder->socket.local_endpoint(ec);
  if (ec) {
    common::MutexLock lock(mu_);
    if (!socketFailure_) socketFailure_ = common::Error(ec.message());
    return common::Fail(ec.message());
  }
  if (settings_.ownAddresses) holder->registration = settings_.ownAddresses->Register(bound);
  return std::shared_ptr<udp::socket>(holder, &holder->socket);
}

void Gatherer::Begin() {
  hostAddresses_ = settings_.hostAddresses.empty() ? ChooseHostAddresses(ListInterfaceAddresses())
                                                   : settings_.hostAddresses;
  GatherHostCandidates();
  for (const ice::IceUrl& server : servers_) {
    // Plain STUN over UDP only: "stuns" needs STUN over DTLS, TURN URLs serve relaying.
    if (server.scheme != ice::IceScheme::kStun) continue;
    StartProbe(server, udp::v4());
    StartProbe(server, udp::v6());
  }
  if (probes_.empty()) Complete();
}

void Gatherer::GatherHostCandidates() {
  for (const asio::ip::address& address : hostAddresses_) {
    auto socket = BindSocket({address, 0});
    if (!socket) continue;  // e.g. an IPv6 address still in duplicate address detection
    boost::system::error_code ec;
    const udp::endpoint local = (*socket)->local_endpoint(ec);
    if (ec) continue;

    ice::Candidate candidate;
    candidate.type = ice::CandidateType::kHost;
    candidate.component = kComponentRtp;
    candidate.transport = std::string(kUdp);
    candidate.address = address.to_string();
    candidate.port = local.port();
    candidate.priority = ice::CandidatePriority(candidate.type, LocalPreferenceFor(address), kComponentRtp);
    candidate.foundation = ice::ComputeFoundation(candidate.type, candidate.address, kUdp, "");
    Add({std::move(candidate), std::move(*socket)});
  }
}

void Gatherer::StartProbe(const ice::IceUrl& server, const udp& protocol) {
  auto probe = std::make_shared<Probe>(io_, server, protocol);
  probes_.push_back(probe);
  // An address needs no lookup: the resolver would start a thread of its own on this io_context
  // for nothing. An address of the other family ends the probe, as its lookup would.
  boost::system::error_code notAnAddress;
  const auto literal = asio::ip::make_address(server.host, notAnAddress);
  if (!notAnAddress) {
    const udp::endpoint endpoint(literal, server.port);
    asio::post(strand_, [self = shared_from_this(), probe, endpoint] {
      if (probe->ended) return;
      if (endpoint.protocol() != probe->protocol) return self->EndProbe(probe);
      self->SendBindingRequest(probe, endpoint);
    });
    return;
  }
  // Without v4_mapped, an IPv6 lookup of an IPv4-only server finds nothing and the probe ends.
  probe->resolver.async_resolve(
      protocol, server.host, std::to_string(server.port), udp::resolver::numeric_service,
      asio::bind_executor(
          strand_, [self = shared_from_this(), probe](const boost::system::error_code& ec,
                                                      const udp::resolver::results_type& results) {
            if (probe->ended) return;
            auto match = std::ranges::find_if(
                results, [&](const auto& entry) { return entry.endpoint().protocol() == probe->protocol; });
            if (ec || match == results.end()) return self->EndProbe(probe);
            self->SendBindingRequest(probe, match->endpoint());
          }));
}

void Gatherer::SendBindingRequest(const std::shared_ptr<Probe>& probe, const udp::endpoint& server) {
  probe->server = server;
  auto source = SourceAddressTowards(io_, server);
  if (!source) return EndProbe(probe);
  auto socket = BindSocket({*source, 0});
  if (!socket) return EndProbe(probe);
  probe->socket = std::move(*socket);

  common::RandomBytes(probe->transactionId);
  std::array<std::uint8_t, kRequestBufferSize> buffer{};
  stun::MessageBuilder builder(buffer, stun::MessageClass::kRequest, stun::kMethodBinding,
                               probe->transactionId);
  builder.AddFingerprint();
  auto request = builder.Finish();
  boost::system::error_code ec;
  if (request) probe->socket->send_to(asio::buffer(request->data(), request->size()), server, 0, ec);
  if (!request || ec) return EndProbe(probe);

  probe->timer.expires_after(settings_.stunTimeout);
  probe->timer.async_wait(asio::bind_executor(
      strand_, [self = shared_from_this(), probe](const boost::system::error_code& error) {
        if (!error) self->EndProbe(probe);
      }));
  ReceiveResponse(probe);
}

void Gatherer::ReceiveResponse(const std::shared_ptr<Probe>& probe) {
  probe->socket->async_receive_from(
      asio::buffer(probe->response), probe->sender,
      asio::bind_executor(
          strand_, [self = shared_from_this(), probe](const boost::system::error_code& ec, std::size_t size) {
            if (probe->ended) return;
            if (ec || self->HandleResponse(*probe, size)) return self->EndProbe(probe);
            self->ReceiveResponse(probe);
          }));
}

// True when the datagram ends the probe: a success response (with or without a usable candidate)
// or an error response to our transaction. Anything else is ignored.
bool Gatherer::HandleResponse(Probe& probe, std::size_t size) {
  std::span<const std::uint8_t> datagram(probe.response.data(), size);
  if (probe.sender != probe.server || !stun::IsStunMessage(datagram)) return false;
  auto message = stun::ParseMessage(datagram);
  if (!message || message->transactionId != probe.transactionId || message->method != stun::kMethodBinding) {
    return false;
  }
  if (message->messageClass == stun::MessageClass::kErrorResponse) return true;
  if (message->messageClass != stun::MessageClass::kSuccessResponse) return false;
  const auto& mapped = message->xorMappedAddress ? message->xorMappedAddress : message->mappedAddress;
  if (!mapped) return true;

  boost::system::error_code ec;
  const udp::endpoint base = probe.socket->local_endpoint(ec);
  if (ec) return true;
  ice::Candidate candidate;
  candidate.type = ice::CandidateType::kServerReflexive;
  candidate.component = kComponentRtp;
  candidate.transport = std::string(kUdp);
  candidate.address = ToAsio(*mapped).to_string();
  candidate.port = mapped->port;
  candidate.relatedAddress = base.address().to_string();
  candidate.relatedPort = base.port();
  candidate.priority =
      ice::CandidatePriority(candidate.type, LocalPreferenceFor(base.address()), kComponentRtp);
  candidate.foundation = ice::ComputeFoundation(candidate.type, *candidate.relatedAddress, kUdp,
                                                probe.server.address().to_string());
  if (!IsRedundant(candidate)) Add({std::move(candidate), std::exchange(probe.socket, nullptr)});
  return true;
}

void Gatherer::EndProbe(const std::shared_ptr<Probe>& probe) {
  if (probe->ended) return;
  probe->ended = true;
  probe->resolver.cancel();
  probe->timer.cancel();
  if (probe->socket) {
    boost::system::error_code ignored;
    probe->socket->close(ignored);
  }
  std::erase(probes_, probe);
  if (probes_.empty()) Complete();
}

void Gatherer::Add(const GatheredCandidate& gathered) {
  if (closed_ || IsRedundant(gathered.candidate)) return;
  {
    common::MutexLock lock(mu_);
    candidates_.push_back(gathered);
  }
  // A copy: the handler may close the gatherer, which drops the stored handlers.
  if (CandidateHandler handler = onCandidate_) handler(gathered);
}

// RFC 8445 section 5.1.3: a candidate is redundant when one with the same transport address is
// already known; a reflexive address equal to its own base means there is no NAT in between.
bool Gatherer::IsRedundant(const ice::Candidate& candidate) const {
  if (candidate.relatedAddress == candidate.address && candidate.relatedPort == candidate.port) return true;
  common::MutexLock lock(mu_);
  return std::ranges::any_of(candidates_, [&](const GatheredCandidate& known) {
    const ice::Candidate& other = known.candidate;
    const bool sameTransportAddress = other.address == candidate.address && other.port == candidate.port;
    return sameTransportAddress && (other.type == candidate.type || other.type == ice::CandidateType::kHost);
  });
}

// Each host address keeps a distinct local preference within its family; a base that is not a
// host address (a loopback route to a local server) takes the next free index.
std::uint16_t Gatherer::LocalPreferenceFor(const asio::ip::address& base) const {
  std::size_t index = 0;
  for (const asio::ip::address& address : hostAddresses_) {
    if (address.is_v6() != base.is_v6()) continue;
    if (address == base) break;
    ++index;
  }
  return ice::LocalPreference(base.is_v6(), index);
}

void Gatherer::Complete() {
  {
    common::MutexLock lock(mu_);
    if (complete_) return;
    complete_ = true;
  }
  CompleteHandler handler = std::move(onComplete_);
  onComplete_ = nullptr;
  onCandidate_ = nullptr;
  if (handler) handler();
}

}  // namespace rtc::pc
