#include "rtc/ice/url.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace rtc::ice {
namespace {

constexpr std::uint16_t kDefaultPort = 3478;     // RFC 8489 section 9: STUN over UDP/TCP
constexpr std::uint16_t kDefaultTlsPort = 5349;  // RFC 8489 section 9: STUN over TLS/DTLS

struct SplitUrl {
  std::string scheme;  // empty when the text has none
  std::string_view rest;
};

// Go-style %q quoting, so parser messages read like the URL parsers that ICE users know.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

common::Error ParserError(std::string_view text, std::string_view reason) {
  return common::Error(fmt::format("parse {}: {}", Quote(text), reason));
}

bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Generic URI syntax (RFC 3986 section 3.1): scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ),
// followed by ":". Text that does not start like a scheme is a relative reference, whose first
// path segment may not hold a colon (RFC 3986 section 4.2).
common::Result<SplitUrl> SplitScheme(std::string_view text) {
  if (std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return std::unexpected(ParserError(text, "net/url: invalid control character in URL"));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (IsAlpha(c)) continue;
    if (i > 0 && (IsDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::unexpected(ParserError(text, "missing protocol scheme"));
      std::string scheme(text.substr(0, i));
      std::ranges::transform(scheme, scheme.begin(), [](unsigned char ch) { return std::tolower(ch); });
      return SplitUrl{std::move(scheme), text.substr(i + 1)};
    }
    break;
  }
  std::string_view firstSegment = text.substr(0, text.find('/'));
  if (firstSegment.find(':') != std::string_view::npos) {
    return std::unexpected(ParserError(text, "first path segment in URL cannot contain colon"));
  }
  return SplitUrl{"", text};
}

std::optional<IceScheme> SchemeFromName(std::string_view name) {
  if (name == "stun") return IceScheme::kStun;
  if (name == "stuns") return IceScheme::kStuns;
  if (name == "turn") return IceScheme::kTurn;
  if (name == "turns") return IceScheme::kTurns;
  return std::nullopt;
}

bool IsTurn(IceScheme scheme) { return scheme == IceScheme::kTurn || scheme == IceScheme::kTurns; }
bool IsSecure(IceScheme scheme) { return scheme == IceScheme::kStuns || scheme == IceScheme::kTurns; }

// A DNS name or IPv4 literal; other reg-name characters have no use in a server address.
bool IsHostName(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

bool IsIpv6Literal(std::string_view host) {
  in6_addr addr{};
  return inet_pton(AF_INET6, std::string(host).c_str(), &addr) == 1;
}

common::Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.size() > 5 || !std::ranges::all_of(text, IsDigit))
    return common::Fail("invalid port");
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value == 0 || value > 65535) return common::Fail("invalid port");
  return static_cast<std::uint16_t>(value);
}

//   host [ ":" port ]  where host is a name, an IPv4 literal or "[" IPv6 literal "]"
common::Status ParseHostPort(std::string_view text, IceUrl& url) {
  std::string_view host;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return common::Fail("invalid hostname");
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return common::Fail("invalid hostname");
      port = after.substr(1);
    }
    if (!IsIpv6Literal(host)) return common::Fail("invalid hostname");
  } else {
    std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port = text.substr(colon + 1);
    if (!IsHostName(host)) return common::Fail("invalid hostname");
  }
  url.host = std::string(host);
  url.port = IsSecure(url.scheme) ? kDefaultTlsPort : kDefaultPort;
  if (port) {
    auto parsed = ParsePort(*port);
    if (!parsed) return std::unexpected(parsed.error());
    url.port = *parsed;
  }
  return {};
}

// RFC 7065 section 3.1: the only query is "transport=udp" or "transport=tcp".
common::Status ParseTurnQuery(std::string_view query, IceUrl& url) {
  constexpr std::string_view kKey = "transport=";
  if (!query.starts_with(kKey)) return common::Fail("invalid query");
  std::string_view value = query.substr(kKey.size());
  if (value == "udp") {
    url.transport = IceTransport::kUdp;
  } else if (value == "tcp") {
    url.transport = IceTransport::kTcp;
  } else {
    return common::Fail("invalid transport protocol type");
  }
  return {};
}

}  // namespace

std::string_view SchemeName(IceScheme scheme) {
  switch (scheme) {
    case IceScheme::kStun:
      return "stun";
    case IceScheme::kStuns:
      return "stuns";
    case IceScheme::kTurn:
      return "turn";
    case IceScheme::kTurns:
      return "turns";
  }
  return "unknown";
}

common::Result<IceUrl> ParseIceUrl(std::string_view text) {
  auto split = SplitScheme(text);
  if (!split) return std::unexpected(split.error());
  auto scheme = SchemeFromName(split->scheme);
  if (!scheme) return common::Fail("unknown scheme type");

  IceUrl url;
  url.scheme = *scheme;
  // RFC 7065 section 3.1: turns defaults to TLS over TCP.
  url.transport = *scheme == IceScheme::kTurns ? IceTransport::kTcp : IceTransport::kUdp;

  std::string_view rest = split->rest;
  std::size_t question = rest.find('?');
  bool hasQuery = question != std::string_view::npos;
  if (hasQuery && !IsTurn(url.scheme)) return common::Fail("queries not supported in stun address");
  if (auto status = ParseHostPort(rest.substr(0, question), url); !status) {
    return std::unexpected(status.error());
  }
  if (hasQuery) {
    if (auto status = ParseTurnQuery(rest.substr(question + 1), url); !status) {
      return std::unexpected(status.error());
    }
  }
  return url;
}

common::Result<std::vector<IceUrl>> ValidateIceServer(std::span<const std::string> urls,
                                                      std::string_view username,
                                                      std::string_view credential) {
  std::vector<IceUrl> parsed;
  parsed.reserve(urls.size());
  for (const std::string& text : urls) {
    auto url = ParseIceUrl(text);
    if (url && IsTurn(url->scheme) && (username.empty() || credential.empty())) {
      url = common::Fail("turn server credentials required");
    }
    if (!url) return common::FailWrapped("InvalidAccessError", url.error());
    parsed.push_back(std::move(*url));
  }
  return parsed;
}

}  // namespace rtc::ice
