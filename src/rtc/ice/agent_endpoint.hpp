#pragma once

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "rtc/ice/agent_types.hpp"
#include "rtc/stun/address.hpp"

// Conversions between the STUN codec's address value and Asio endpoints.
namespace rtc::ice {

inline stun::Address ToStunAddress(const Endpoint& endpoint) {
  stun::Address out;
  out.port = endpoint.port();
  const auto address = endpoint.address();
  if (address.is_v4()) {
    out.family = stun::Address::Family::kIPv4;
    const auto bytes = address.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  } else {
    out.family = stun::Address::Family::kIPv6;
    const auto bytes = address.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  }
  return out;
}

inline Endpoint ToEndpoint(const stun::Address& address) {
  if (address.family == stun::Address::Family::kIPv4) {
    boost::asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
    return {boost::asio::ip::address_v4(bytes), address.port};
  }
  boost::asio::ip::address_v6::bytes_type bytes;
  std::copy_n(address.bytes.begin(), bytes.size(), bytes.begin());
  return {boost::asio::ip::address_v6(bytes), address.port};
}

// nullopt when `address` is not an IP literal.
inline std::optional<Endpoint> ParseEndpoint(std::string_view address, std::uint16_t port) {
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(std::string(address), error);
  if (error) return std::nullopt;
  return Endpoint(ip, port);
}

}  // namespace rtc::ice
