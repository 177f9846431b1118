#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace rtc::ice {

enum class IceScheme { kStun, kStuns, kTurn, kTurns };
enum class IceTransport { kUdp, kTcp };

// One STUN or TURN server address (RFC 7064, RFC 7065).
struct IceUrl {
  IceScheme scheme = IceScheme::kStun;
  std::string host;  // name or address literal, IPv6 without brackets
  std::uint16_t port = 0;
  IceTransport transport = IceTransport::kUdp;

  bool operator==(const IceUrl&) const = default;
};

// A configured ICE server: its URLs and the long-term credentials that TURN needs.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

std::string_view SchemeName(IceScheme scheme);

// Parses "stun:host[:port]", "stuns:...", "turn:host[:port][?transport=udp|tcp]" and "turns:...".
// The port defaults to 3478 (stun, turn) or 5349 (stuns, turns). The error text is the bare reason
// ("unknown scheme type", "invalid hostname", "invalid port", ...), or a URL parser message such as
// `parse " stun:x": first path segment in URL cannot contain colon`.
common::Result<IceUrl> ParseIceUrl(std::string_view text);

// Parses every URL of one server and checks that TURN URLs come with credentials. A failure is
// "InvalidAccessError: <reason>", wrapping the reason.
common::Result<std::vector<IceUrl>> ValidateIceServer(std::span<const std::string> urls,
                                                      std::string_view username, std::string_view credential);

}  // namespace rtc::ice
