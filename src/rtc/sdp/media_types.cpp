#include "rtc/sdp/media_types.hpp"

#include <array>
#include <utility>

namespace rtc::sdp {
namespace {

constexpr std::array<std::pair<Direction, std::string_view>, 4> kDirections{{
    {Direction::kSendRecv, "sendrecv"},
    {Direction::kSendOnly, "sendonly"},
    {Direction::kRecvOnly, "recvonly"},
    {Direction::kInactive, "inactive"},
}};

constexpr std::array<std::pair<SetupRole, std::string_view>, 4> kSetupRoles{{
    {SetupRole::kActive, "active"},
    {SetupRole::kPassive, "passive"},
    {SetupRole::kActpass, "actpass"},
    {SetupRole::kHoldconn, "holdconn"},
}};

template <typename E, std::size_t N>
std::string_view TextOf(const std::array<std::pair<E, std::string_view>, N>& table, E value) {
  for (const auto& [entry, text] : table) {
    if (entry == value) return text;
  }
  return {};
}

template <typename E, std::size_t N>
std::optional<E> ValueOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
  for (const auto& [entry, entry_text] : table) {
    if (entry_text == text) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::string_view DirectionText(Direction direction) { return TextOf(kDirections, direction); }
std::optional<Direction> DirectionFromText(std::string_view text) { return ValueOf(kDirections, text); }
std::string_view SetupRoleText(SetupRole role) { return TextOf(kSetupRoles, role); }
std::optional<SetupRole> SetupRoleFromText(std::string_view text) { return ValueOf(kSetupRoles, text); }

}  // namespace rtc::sdp
