#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Values that offers and answers share.
namespace rtc::sdp {

// a=sendrecv / sendonly / recvonly / inactive (RFC 8866 section 6.7).
enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };

std::string_view DirectionText(Direction direction);
std::optional<Direction> DirectionFromText(std::string_view text);

// a=setup (RFC 4145 section 4, RFC 8842 section 5).
enum class SetupRole { kActive, kPassive, kActpass, kHoldconn };

std::string_view SetupRoleText(SetupRole role);
std::optional<SetupRole> SetupRoleFromText(std::string_view text);

// One a=rtcp-fb entry (RFC 4585 section 4.2): "nack", "nack pli", "transport-cc", ...
// An empty parameter means the feedback type alone.
struct RtcpFeedback {
  std::string type;
  std::string parameter;

  bool operator==(const RtcpFeedback&) const = default;
};

// One a=extmap entry (RFC 8285 section 8).
struct HeaderExtension {
  std::uint8_t id = 0;
  std::string uri;

  bool operator==(const HeaderExtension&) const = default;
};

}  // namespace rtc::sdp
