#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace rtc::ice {

// Multicast DNS (RFC 6762) for the ".local" host names that browsers put into candidates.
inline constexpr std::uint16_t kMdnsPort = 5353;  // RFC 6762 section 3
inline constexpr std::string_view kMdnsGroupV4 = "224.0.0.251";
inline constexpr std::string_view kMdnsGroupV6 = "ff02::fb";

// True for a host name in the ".local" domain (case-insensitive, trailing dot allowed).
bool IsMdnsName(std::string_view name);

// A one-shot query (RFC 6762 section 5.1) with two questions, A and AAAA, for `name`. Fails for a
// name outside ".local" or one that is not a valid DNS name (empty label, label over 63 bytes,
// name over 255 bytes).
common::Result<std::vector<std::uint8_t>> BuildMdnsQuery(std::string_view name);

// Looks through a response's answer and additional records for an A or AAAA record of `name`.
// nullopt when the message is a well-formed response without such a record (or a query); an error
// when it is malformed. Never reads outside `message`.
common::Result<std::optional<boost::asio::ip::address>> ParseMdnsAnswer(std::span<const std::uint8_t> message,
                                                                        std::string_view name);

}  // namespace rtc::ice
