#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

// The integer rule of every integer setting: an optional sign, then decimal digits only, inside
// the signed 64-bit range.
std::optional<std::int64_t> parseIntegerSetting(std::string_view text);

// The named variable's value by the integer rule, or `fallback` when it is unset, empty or breaks it.
std::int64_t envIntOrDefault(const char* name, std::int64_t fallback);

// The named variable's text, or `fallback` when it is unset or empty.
std::string envTextOrDefault(const char* name, std::string_view fallback);

// Public STUN servers used when STUN_SERVERS is empty: eight literal IPv4 servers on 3478, then
// one by host name on 19302.
inline constexpr std::array<std::string_view, 9> defaultStunServers = {
    "stun:74.125.250.129:3478", "stun:64.233.163.127:3478",  "stun:172.217.192.127:3478",
    "stun:142.250.21.127:3478", "stun:108.177.14.127:3478",  "stun:173.194.76.127:3478",
    "stun:209.85.145.127:3478", "stun:173.194.207.127:3478", "stun:stun.l.google.com:19302",
};

// STUN_SERVERS split at every comma (entries untrimmed, empty ones kept), or the built-in list.
std::vector<std::string> getStunServers();

}  // namespace sidecar
