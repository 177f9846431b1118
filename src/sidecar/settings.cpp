#include "sidecar/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace sidecar {

std::optional<std::int64_t> parseIntegerSetting(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes the sign itself except '+', so parse the magnitude with the sign re-attached.
  std::string_view signedDigits = negative ? text : digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc{} || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  return value;
}

std::int64_t envIntOrDefault(const char* name, std::int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return parseIntegerSetting(value).value_or(fallback);
}

std::string envTextOrDefault(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

std::vector<std::string> getStunServers() {
  const char* value = std::getenv("STUN_SERVERS");
  if (value == nullptr || *value == '\0') return {defaultStunServers.begin(), defaultStunServers.end()};
  std::vector<std::string> servers;
  std::string_view rest = value;
  while (true) {
    std::size_t comma = rest.find(',');
    servers.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return servers;
}

}  // namespace sidecar
