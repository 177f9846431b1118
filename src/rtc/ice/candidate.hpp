#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rtc::ice {

enum class CandidateType : std::uint8_t { kHost, kServerReflexive, kPeerReflexive, kRelay, kUnknown };

// One ICE candidate as RFC 8839 section 5.1 writes it in SDP.
struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::string transport = "udp";  // lower case; "udp" and "tcp" are the ones the agent uses
  std::uint32_t priority = 0;
  std::string address;  // IP literal or host name (".local" names come from mDNS)
  std::uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<std::string> relatedAddress;
  std::optional<std::uint16_t> relatedPort;
  std::string tcpType;  // "active", "passive", "so"; empty for UDP

  bool operator==(const Candidate&) const = default;
};

// Why a syntactically valid candidate cannot be used. Such candidates are dropped silently by
// the caller, unlike parse errors, which are reported.
enum class CandidateUsability : std::uint8_t {
  kUsable,
  kUnknownType,         // "typ" names a type other than host/srflx/prflx/relay
  kUnknownNetworkType,  // transport is neither udp nor tcp, or the address is neither an IP nor ".local"
};

// Parses "[candidate:]<foundation> <component> <transport> <priority> <address> <port> typ <type>
// [raddr <addr>] [rport <port>] *(<extension name> <value>)" (RFC 8839 section 5.1).
common::Result<Candidate> ParseCandidate(std::string_view text);

CandidateUsability UsabilityOf(const Candidate& candidate);

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>", then
// "raddr <a> rport <p>" when a related address is set and "tcptype <t>" for TCP.
std::string FormatCandidate(const Candidate& candidate);

std::string_view CandidateTypeName(CandidateType type);

// RFC 8445 section 5.1.2.1 recommended type preferences.
std::uint8_t TypePreference(CandidateType type);

// priority = 2^24 * type preference + 2^8 * local preference + (256 - component id)
// (RFC 8445 section 5.1.2.1).
std::uint32_t CandidatePriority(CandidateType type, std::uint16_t localPreference, std::uint16_t component);

// Local preference for the index-th local address of a family (RFC 8421 section 4: IPv6 is
// preferred over IPv4, and each address keeps a distinct value).
std::uint16_t LocalPreference(bool ipv6, std::size_t addressIndex);

// The same foundation for candidates of the same type, base address, transport and STUN server
// (RFC 8445 section 5.1.1.3); `stunServer` is empty for host and peer-reflexive candidates.
std::string ComputeFoundation(CandidateType type, std::string_view baseAddress, std::string_view transport,
                              std::string_view stunServer);

// Pair priority from the controlling agent's candidate priority G and the controlled agent's D:
// 2^32 * MIN(G,D) + 2 * MAX(G,D) + (G > D ? 1 : 0) (RFC 8445 section 6.1.2.3).
std::uint64_t PairPriority(std::uint32_t controlling, std::uint32_t controlled);

}  // namespace rtc::ice
