#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "sidecar/encoder_senders.hpp"

namespace sidecar {

// A blocking IPv4 UDP socket bound to 127.0.0.1, on a port the system picks unless one is named.
// Close() from another thread wakes a blocked Receive, which then fails.
class LoopbackUdpSocket {
 public:
  static common::Result<std::unique_ptr<LoopbackUdpSocket>> Bind(std::uint16_t port = 0);
  ~LoopbackUdpSocket();
  LoopbackUdpSocket(const LoopbackUdpSocket&) = delete;
  LoopbackUdpSocket& operator=(const LoopbackUdpSocket&) = delete;

  std::uint16_t Port() const { return port_; }

  // Asks the kernel for a receive buffer of `bytes` (beyond net.core.rmem_max where the process
  // may) and returns what it granted.
  common::Result<std::size_t> SetReceiveBuffer(std::size_t bytes);

  struct Datagram {
    std::size_t length;
    bool truncated;  // longer than the buffer; the excess was discarded by the kernel
    SenderAddress sender;
  };
  // Whether a datagram is waiting to be received.
  bool HasQueued() const;
  // Waits for one datagram until `deadline` (TimePoint::max(): for as long as it takes); nullopt
  // when none has come by then. Fails once the socket is closed or the kernel reports an error.
  common::Result<std::optional<Datagram>> Receive(std::span<std::uint8_t> buffer,
                                                  common::TimePoint deadline = common::TimePoint::max());
  void Close();

 private:
  LoopbackUdpSocket(int fd, std::uint16_t port) : fd_(fd), port_(port) {}

  // Whether a datagram (or the close) is waiting by `deadline`.
  common::Result<bool> WaitReadable(common::TimePoint deadline) const;

  const int fd_;
  const std::uint16_t port_;
  std::atomic<bool> closed_{false};
};

}  // namespace sidecar
