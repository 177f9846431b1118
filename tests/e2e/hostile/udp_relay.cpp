#include "udp_relay.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "hostile_datagrams.hpp"
#include "rtc/mux/datagram_class.hpp"

namespace hostile {
namespace {

namespace ip = boost::asio::ip;

// How often the relay thread looks at its stop flag while both sockets are quiet.
constexpr int kPollMillis = 50;
// Larger than any UDP payload the two sides send, so nothing is cut short in transit.
constexpr std::size_t kBufferSize = 65536;
constexpr std::uint8_t kHandshake = 22;  // RFC 5246 section 6.2.1 ContentType handshake

common::Result<int> BoundSocket(const ip::address& local, ip::udp::endpoint& bound) {
  const int family = local.is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(std::string("socket: ") + std::strerror(errno));
  ip::udp::endpoint want(local, 0);
  if (::bind(fd, want.data(), static_cast<socklen_t>(want.size())) != 0) {
    ::close(fd);
    return common::Fail(std::string("bind: ") + std::strerror(errno));
  }
  ip::udp::endpoint got;
  socklen_t size = static_cast<socklen_t>(got.capacity());
  ::getsockname(fd, got.data(), &size);
  got.resize(size);
  bound = got;
  return fd;
}

void SendTo(int fd, std::span<const std::uint8_t> datagram, const ip::udp::endpoint& to) {
  (void)::sendto(fd, datagram.data(), datagram.size(), 0, to.data(), static_cast<socklen_t>(to.size()));
}

}  // namespace

common::Result<std::unique_ptr<UdpRelay>> UdpRelay::Create(const ip::address& local,
                                                           const ip::udp::endpoint& service,
                                                           const ip::udp::endpoint& viewer) {
  ip::udp::endpoint viewerFacing;
  ip::udp::endpoint serviceFacing;
  auto viewerSocket = BoundSocket(local, viewerFacing);
  if (!viewerSocket) return common::FailWrapped("relay viewer socket", viewerSocket.error());
  auto serviceSocket = BoundSocket(local, serviceFacing);
  if (!serviceSocket) {
    ::close(*viewerSocket);
    return common::FailWrapped("relay service socket", serviceSocket.error());
  }
  return std::unique_ptr<UdpRelay>(
      new UdpRelay(*viewerSocket, *serviceSocket, viewerFacing, serviceFacing, service, viewer));
}

UdpRelay::UdpRelay(int viewerSocket, int serviceSocket, ip::udp::endpoint viewerFacing,
                   ip::udp::endpoint serviceFacing, ip::udp::endpoint service, ip::udp::endpoint viewer)
    : viewerSocket_(viewerSocket),
      serviceSocket_(serviceSocket),
      viewerFacing_(viewerFacing),
      serviceFacing_(serviceFacing),
      service_(service),
      viewer_(viewer),
      thread_([this] { Run(); }) {}

UdpRelay::~UdpRelay() {
  stop_.store(true);
  thread_.join();
  ::close(viewerSocket_);
  ::close(serviceSocket_);
}

void UdpRelay::SendToService(std::span<const std::uint8_t> datagram) const {
  SendTo(serviceSocket_, datagram, service_);
}

std::optional<std::vector<std::uint8_t>> UdpRelay::LastSrtcpFromViewer() const {
  std::lock_guard lock(mu_);
  return lastSrtcp_;
}

void UdpRelay::Run() {
  std::vector<std::uint8_t> buffer(kBufferSize);
  std::array<pollfd, 2> fds{pollfd{viewerSocket_, POLLIN, 0}, pollfd{serviceSocket_, POLLIN, 0}};
  while (!stop_.load()) {
    if (::poll(fds.data(), fds.size(), kPollMillis) <= 0) continue;
    for (const pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      ip::udp::endpoint from;
      socklen_t size = static_cast<socklen_t>(from.capacity());
      ssize_t n = ::recvfrom(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT, from.data(), &size);
      if (n < 0) continue;
      from.resize(size);
      auto datagram = std::span(buffer).first(static_cast<std::size_t>(n));
      // Only the two real sides are relayed; anything else reaching the relay is dropped.
      if (p.fd == viewerSocket_ && from == viewer_) {
        ForwardFromViewer(datagram);
      } else if (p.fd == serviceSocket_ && from == service_) {
        SendTo(viewerSocket_, datagram, viewer_);
      }
    }
  }
}

void UdpRelay::ForwardFromViewer(std::span<const std::uint8_t> datagram) {
  const auto kind = rtc::mux::ClassifyDatagram(datagram);
  if (kind == rtc::mux::DatagramClass::kRtcp) {
    std::lock_guard lock(mu_);
    lastSrtcp_.emplace(datagram.begin(), datagram.end());
  }
  if (kind == rtc::mux::DatagramClass::kDtls && garbageBeforeDtls_.load()) {
    SendToService(GarbageDtlsRecord(kHandshake, 0, false));
    garbageDtlsSent_.fetch_add(1);
  }
  SendToService(datagram);
}

}  // namespace hostile
