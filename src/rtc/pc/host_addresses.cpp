#include "rtc/pc/host_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace rtc::pc {
namespace {

namespace ip = boost::asio::ip;

bool Usable(const ip::address& address) {
  if (address.is_unspecified() || address.is_multicast()) return false;
  if (address.is_v6()) {
    const ip::address_v6 v6 = address.to_v6();
    return !v6.is_link_local() && !v6.is_v4_mapped();
  }
  return true;
}

std::optional<ip::address> AddressOf(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, sa, sizeof in);
    ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return ip::address_v4(bytes);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, sa, sizeof in6);
    ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return ip::address_v6(bytes);
  }
  return std::nullopt;
}

}  // namespace

std::vector<ip::address> ChooseHostAddresses(std::span<const InterfaceAddress> interfaces) {
  std::vector<ip::address> chosen;
  for (const InterfaceAddress& entry : interfaces) {
    if (!entry.up || entry.loopback || !Usable(entry.address)) continue;
    if (std::ranges::find(chosen, entry.address) == chosen.end()) chosen.push_back(entry.address);
  }
  if (chosen.empty()) chosen.emplace_back(ip::address_v4::loopback());
  return chosen;
}

std::vector<InterfaceAddress> ListInterfaceAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, &freeifaddrs);
  std::vector<InterfaceAddress> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    auto address = AddressOf(entry->ifa_addr);
    if (!address) continue;
    out.push_back({*address, (entry->ifa_flags & IFF_UP) != 0, (entry->ifa_flags & IFF_LOOPBACK) != 0});
  }
  return out;
}

}  // namespace rtc::pc
