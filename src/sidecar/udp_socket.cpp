#include "sidecar/udp_socket.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sidecar {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

common::Result<std::unique_ptr<LoopbackUdpSocket>> LoopbackUdpSocket::Bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(fmt::format("listen udp 127.0.0.1:{}: socket: {}", port, errnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(fmt::format("listen udp 127.0.0.1:{}: bind: {}", port, errnoText(err)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(fmt::format("listen udp 127.0.0.1:{}: getsockname: {}", port, errnoText(err)));
  }
  return std::unique_ptr<LoopbackUdpSocket>(new LoopbackUdpSocket(fd, ntohs(addr.sin_port)));
}

LoopbackUdpSocket::~LoopbackUdpSocket() { ::close(fd_); }

bool LoopbackUdpSocket::HasQueued() const {
  int next = 0;  // the size of the next datagram (an empty one reads as none)
  return ::ioctl(fd_, FIONREAD, &next) == 0 && next > 0;
}

common::Result<std::optional<LoopbackUdpSocket::Datagram>> LoopbackUdpSocket::Receive(
    std::span<std::uint8_t> buffer, common::TimePoint deadline) {
  // Without a deadline recvmsg itself blocks; with one the wait is poll's, and the read must not.
  const bool untimed = deadline == common::TimePoint::max();
  while (true) {
    if (closed_.load(std::memory_order_acquire)) {
      return common::Fail(fmt::format("read udp 127.0.0.1:{}: use of closed network connection", port_));
    }
    if (!untimed) {
      auto readable = WaitReadable(deadline);
      if (!readable) return common::Fail(readable.error());
      if (!*readable) return std::nullopt;
    }
    iovec iov{buffer.data(), buffer.size()};
    sockaddr_in from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, untimed ? 0 : MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || (!untimed && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return common::Fail(fmt::format("read udp 127.0.0.1:{}: {}", port_, errnoText(errno)));
    }
    // After Close the kernel returns 0 at once; an empty datagram also gives 0, so ask the flag.
    if (n == 0 && closed_.load(std::memory_order_acquire)) continue;
    return Datagram{static_cast<std::size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0,
                    SenderAddress{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
  }
}

common::Result<bool> LoopbackUdpSocket::WaitReadable(common::TimePoint deadline) const {
  while (true) {
    // ppoll's timeout is relative, on the monotonic clock like the deadline; one passed still
    // looks once.
    const common::Duration left = std::max(deadline - common::Clock::now(), common::Duration::zero());
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    pollfd socket{fd_, POLLIN, 0};
    const int ready = ::ppoll(&socket, 1, &timeout, nullptr);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR)
      return common::Fail(fmt::format("poll udp 127.0.0.1:{}: {}", port_, errnoText(errno)));
  }
}

common::Result<std::size_t> LoopbackUdpSocket::SetReceiveBuffer(std::size_t bytes) {
  int wanted = static_cast<int>(bytes);
  // SO_RCVBUFFORCE passes the system limit for a privileged process; others get SO_RCVBUF's cap.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) {
    return common::Fail(fmt::format("setsockopt SO_RCVBUF: {}", errnoText(errno)));
  }
  int granted = 0;
  socklen_t len = sizeof granted;
  if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted, &len) != 0) {
    return common::Fail(fmt::format("getsockopt SO_RCVBUF: {}", errnoText(errno)));
  }
  // The kernel reports twice the size asked for, the other half being its own bookkeeping.
  return static_cast<std::size_t>(granted) / 2;
}

void LoopbackUdpSocket::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // shutdown wakes a thread blocked in recvmsg; the descriptor itself is released with the object,
  // once no loop can be using it.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace sidecar
