#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "rtc/stun/message.hpp"
#include "rtc/stun/message_builder.hpp"

namespace sidecar::testing {

// Answers STUN binding requests on a loopback port with the sender's address, so that peer
// creation finishes gathering at once without any server outside the machine.
class StunResponder {
 public:
  StunResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StunResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "stun:127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve() {
    std::array<std::uint8_t, 1500> in{};
    std::array<std::uint8_t, 512> out{};
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      auto request = rtc::stun::ParseMessage(std::span(in.data(), static_cast<std::size_t>(n)));
      if (!request || request->messageClass != rtc::stun::MessageClass::kRequest) continue;
      rtc::stun::Address mapped;
      mapped.family = rtc::stun::Address::Family::kIPv4;
      std::memcpy(mapped.bytes.data(), &from.sin_addr, 4);
      mapped.port = ntohs(from.sin_port);
      rtc::stun::MessageBuilder reply(out, rtc::stun::MessageClass::kSuccessResponse,
                                      rtc::stun::kMethodBinding, request->transactionId);
      reply.AddXorMappedAddress(mapped);
      reply.AddFingerprint();
      auto bytes = reply.Finish();
      if (bytes) ::sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sidecar::testing
