#include "rtc/ice/candidate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <vector>

namespace rtc::ice {
namespace {

constexpr std::size_t kMaxFoundationLength = 32;  // RFC 8839 section 5.1: 1*32ice-char
constexpr unsigned kMaxComponent = 256;           // RFC 8445 section 5.1.2.1
constexpr std::string_view kCandidatePrefix = "candidate:";

struct NamedType {
  std::string_view name;
  CandidateType type;
};
constexpr std::array<NamedType, 4> kTypeNames{{{"host", CandidateType::kHost},
                                               {"srflx", CandidateType::kServerReflexive},
                                               {"prflx", CandidateType::kPeerReflexive},
                                               {"relay", CandidateType::kRelay}}};

bool IsIceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    const std::size_t end = std::min(text.find(' ', pos), text.size());
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

template <typename T>
std::optional<T> ParseNumber(std::string_view text, T max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return static_cast<T>(value);
}

CandidateType TypeFromName(std::string_view name) {
  for (const auto& entry : kTypeNames) {
    if (entry.name == name) return entry.type;
  }
  return CandidateType::kUnknown;
}

bool IsIpLiteral(const std::string& address) {
  boost::system::error_code error;
  boost::asio::ip::make_address(address, error);
  return !error;
}

// Applies "raddr", "rport", "tcptype" and ignores other extensions (generation, ufrag, ...).
common::Status ApplyExtension(Candidate& candidate, std::string_view name, std::string_view value) {
  if (name == "raddr") {
    candidate.relatedAddress = std::string(value);
  } else if (name == "rport") {
    auto port = ParseNumber<std::uint16_t>(value, 65535);
    if (!port) return common::Fail(fmt::format("candidate: invalid related port {}", value));
    candidate.relatedPort = port;
  } else if (name == "tcptype") {
    candidate.tcpType = Lower(value);
  }
  return {};
}

}  // namespace

common::Result<Candidate> ParseCandidate(std::string_view text) {
  if (text.starts_with(kCandidatePrefix)) text.remove_prefix(kCandidatePrefix.size());
  const auto fields = SplitFields(text);
  if (fields.size() < 8) return common::Fail("candidate: attribute not long enough");

  Candidate candidate;
  candidate.foundation = std::string(fields[0]);
  if (candidate.foundation.size() > kMaxFoundationLength ||
      !std::all_of(candidate.foundation.begin(), candidate.foundation.end(), IsIceChar)) {
    return common::Fail(fmt::format("candidate: invalid foundation {}", fields[0]));
  }
  auto component = ParseNumber<std::uint16_t>(fields[1], kMaxComponent);
  if (!component || *component == 0)
    return common::Fail(fmt::format("candidate: invalid component {}", fields[1]));
  candidate.component = *component;
  candidate.transport = Lower(fields[2]);
  auto priority = ParseNumber<std::uint32_t>(fields[3], 0xFFFFFFFF);
  if (!priority) return common::Fail(fmt::format("candidate: invalid priority {}", fields[3]));
  candidate.priority = *priority;
  candidate.address = std::string(fields[4]);
  auto port = ParseNumber<std::uint16_t>(fields[5], 65535);
  if (!port) return common::Fail(fmt::format("candidate: invalid port {}", fields[5]));
  candidate.port = *port;
  if (fields[6] != "typ") return common::Fail(fmt::format("candidate: expected \"typ\", got {}", fields[6]));
  candidate.type = TypeFromName(fields[7]);

  if ((fields.size() - 8) % 2 != 0) return common::Fail("candidate: extension without a value");
  for (std::size_t i = 8; i < fields.size(); i += 2) {
    if (auto applied = ApplyExtension(candidate, fields[i], fields[i + 1]); !applied) {
      return std::unexpected(applied.error());
    }
  }
  if (candidate.relatedAddress.has_value() != candidate.relatedPort.has_value()) {
    return common::Fail("candidate: raddr and rport must come together");
  }
  return candidate;
}

CandidateUsability UsabilityOf(const Candidate& candidate) {
  if (candidate.type == CandidateType::kUnknown) return CandidateUsability::kUnknownType;
  if (candidate.transport != "udp" && candidate.transport != "tcp")
    return CandidateUsability::kUnknownNetworkType;
  if (!IsIpLiteral(candidate.address) && !candidate.address.ends_with(".local")) {
    return CandidateUsability::kUnknownNetworkType;
  }
  return CandidateUsability::kUsable;
}

std::string_view CandidateTypeName(CandidateType type) {
  for (const auto& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  return "unknown";
}

std::string FormatCandidate(const Candidate& c) {
  std::string text = fmt::format("candidate:{} {} {} {} {} {} typ {}", c.foundation, c.component, c.transport,
                                 c.priority, c.address, c.port, CandidateTypeName(c.type));
  if (c.relatedAddress && c.relatedPort)
    text += fmt::format(" raddr {} rport {}", *c.relatedAddress, *c.relatedPort);
  if (!c.tcpType.empty()) text += fmt::format(" tcptype {}", c.tcpType);
  return text;
}

std::uint8_t TypePreference(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return 126;
    case CandidateType::kPeerReflexive:
      return 110;
    case CandidateType::kServerReflexive:
      return 100;
    case CandidateType::kRelay:
    case CandidateType::kUnknown:
      return 0;
  }
  return 0;
}

std::uint32_t CandidatePriority(CandidateType type, std::uint16_t localPreference, std::uint16_t component) {
  return (std::uint32_t{TypePreference(type)} << 24) + (std::uint32_t{localPreference} << 8) +
         (256u - std::min<std::uint32_t>(component, 256));
}

std::uint16_t LocalPreference(bool ipv6, std::size_t addressIndex) {
  // IPv6 addresses take the upper half of the range, IPv4 the lower half.
  constexpr std::size_t kHalf = 0x8000;
  const std::size_t top = ipv6 ? 0xFFFF : kHalf - 1;
  return static_cast<std::uint16_t>(top - std::min(addressIndex, kHalf - 1));
}

std::string ComputeFoundation(CandidateType type, std::string_view baseAddress, std::string_view transport,
                              std::string_view stunServer) {
  // FNV-1a over the fields that must agree; any stable function of them serves.
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](std::string_view part) {
    for (unsigned char c : part) hash = (hash ^ c) * 16777619u;
    hash = (hash ^ 0xFF) * 16777619u;  // separator, so field boundaries matter
  };
  mix(CandidateTypeName(type));
  mix(baseAddress);
  mix(transport);
  mix(stunServer);
  return fmt::format("{}", hash);
}

std::uint64_t PairPriority(std::uint32_t controlling, std::uint32_t controlled) {
  const std::uint64_t g = controlling;
  const std::uint64_t d = controlled;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

}  // namespace rtc::ice
