#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

namespace rtc::ice {

// Names a UDP socket that the peer connection owns; the agent only ever refers to it.
using LocalSocketId = std::uint32_t;
using Endpoint = boost::asio::ip::udp::endpoint;

enum class Role : std::uint8_t { kControlling, kControlled };

// Defaults are the stack's required timing.
struct AgentTiming {
  std::chrono::milliseconds checkInterval{200};       // pacing Ta between new checks
  std::chrono::milliseconds keepaliveInterval{2000};  // RFC 8445 section 11 keep-alives on the selected pair
  std::chrono::milliseconds disconnectedAfter{5000};  // silence before "disconnected"
  std::chrono::milliseconds failedAfter{25000};       // further silence before "failed"
  std::chrono::milliseconds checkingTimeout{30000};   // checking without a selected pair before "failed"
};

// Values match the W3C RTCIceConnectionState order the service logs and tests.
enum class IceConnectionState : std::uint8_t {
  kNew = 1,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed,
};

std::string_view IceConnectionStateText(IceConnectionState state);

struct Transmit {
  LocalSocketId socket = 0;
  Endpoint destination;
  std::vector<std::uint8_t> bytes;
};

struct SelectedPath {
  LocalSocketId socket = 0;
  Endpoint remote;

  bool operator==(const SelectedPath&) const = default;
};

}  // namespace rtc::ice
