#include "sidecar/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace sidecar {
namespace {

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

common::Result<std::unique_ptr<LoopbackUdpSocket>> LoopbackUdpSocket::Bind() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::Fail(fmt::format("listen udp 127.0.0.1:0: socket: {}", errnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(fmt::format("listen udp 127.0.0.1:0: bind: {}", errnoText(err)));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return common::Fail(fmt::format("listen udp 127.0.0.1:0: getsockname: {}", errnoText(err)));
  }
  return std::unique_ptr<LoopbackUdpSocket>(new LoopbackUdpSocket(fd, ntohs(addr.sin_port)));
}

LoopbackUdpSocket::~LoopbackUdpSocket() { ::close(fd_); }

common::Result<LoopbackUdpSocket::Datagram> LoopbackUdpSocket::Receive(std::span<std::uint8_t> buffer) {
  while (true) {
    if (closed_.load(std::memory_order_acquire)) {
      return common::Fail(fmt::format("read udp 127.0.0.1:{}: use of closed network connection", port_));
    }
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::Fail(fmt::format("read udp 127.0.0.1:{}: {}", port_, errnoText(errno)));
    }
    // After Close the kernel returns 0 at once; an empty datagram also gives 0, so ask the flag.
    if (n == 0 && closed_.load(std::memory_order_acquire)) continue;
    return Datagram{static_cast<std::size_t>(n), (msg.msg_flags & MSG_TRUNC) != 0};
  }
}

void LoopbackUdpSocket::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  // shutdown wakes a thread blocked in recvmsg; the descriptor itself is released with the object,
  // once no loop can be using it.
  ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace sidecar
