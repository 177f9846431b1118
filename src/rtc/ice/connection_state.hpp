#pragma once

#include <cstdint>
#include <string_view>

namespace rtc::ice {

// W3C RTCIceConnectionState, numbered in its order from 1. The agent reports it and the peer
// connection hands it on unchanged.
enum class IceConnectionState : std::uint8_t {
  kNew = 1,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed,
};

// "new", "checking", ..., "closed"; "unknown" for any other value.
std::string_view IceConnectionStateText(IceConnectionState state);

}  // namespace rtc::ice
