// STUN/TURN server URLs from the service configuration (RFC 7064, RFC 7065).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "rtc/ice/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = fuzz::AsText(std::span(data, size));
  const auto url = rtc::ice::ParseIceUrl(text);
  if (url) {
    fuzz::Require(!url->host.empty(), "a parsed URL names a host");
    fuzz::Require(url->port != 0, "a parsed URL has a port");
  }

  // With credentials, a server validates exactly when its URL parses; without, TURN is refused.
  const std::string urls[] = {std::string(text)};
  const auto withCredentials = rtc::ice::ValidateIceServer(urls, "user", "secret");
  fuzz::Require(withCredentials.has_value() == url.has_value(),
                "validation with credentials follows the parse");
  if (withCredentials)
    fuzz::Require(withCredentials->size() == 1 && withCredentials->front() == *url, "same URL");
  const auto anonymous = rtc::ice::ValidateIceServer(urls, "", "");
  const bool turn =
      url && (url->scheme == rtc::ice::IceScheme::kTurn || url->scheme == rtc::ice::IceScheme::kTurns);
  fuzz::Require(anonymous.has_value() == (url.has_value() && !turn), "TURN without credentials is refused");
  return 0;
}
