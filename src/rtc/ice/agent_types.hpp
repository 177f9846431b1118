#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <vector>

#include "rtc/ice/agent_timing.hpp"
#include "rtc/ice/connection_state.hpp"

namespace rtc::ice {

// Names a UDP socket that the peer connection owns; the agent only ever refers to it.
using LocalSocketId = std::uint32_t;
using Endpoint = boost::asio::ip::udp::endpoint;

enum class Role : std::uint8_t { kControlling, kControlled };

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
