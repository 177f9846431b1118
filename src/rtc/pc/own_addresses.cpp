#include "rtc/pc/own_addresses.hpp"

#include <algorithm>
#include <vector>

#include "rtc/pc/host_addresses.hpp"

namespace rtc::pc {

namespace ip = boost::asio::ip;

namespace {

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

}  // namespace

bool IsThisMachine(const ip::address& address, std::span<const ip::address> interfaces) {
  const ip::address plain = Unmapped(address);
  if (plain.is_loopback() || plain.is_unspecified()) return true;
  return std::ranges::any_of(interfaces, [&](const ip::address& own) { return Unmapped(own) == plain; });
}

bool NamesOwnSocket(const ip::udp::endpoint& candidate, std::span<const OwnSocket> ownSockets,
                    std::span<const ip::address> interfaces) {
  const ip::address target = Unmapped(candidate.address());
  return std::ranges::any_of(ownSockets, [&](const OwnSocket& own) {
    if (own.port() != candidate.port()) return false;
    const ip::address bound = Unmapped(own.address());
    if (bound == target) return true;
    return (bound.is_unspecified() || target.is_unspecified()) && IsThisMachine(target, interfaces);
  });
}

std::shared_ptr<OwnAddresses> OwnAddresses::Create() {
  return std::shared_ptr<OwnAddresses>(new OwnAddresses());
}

OwnAddresses::Registration OwnAddresses::Register(const OwnSocket& bound) {
  Add(bound);
  return Registration(shared_from_this(), bound);
}

void OwnAddresses::RegisterForever(const OwnSocket& bound) { Add(bound); }

bool OwnAddresses::Names(const ip::udp::endpoint& candidate) const {
  std::vector<OwnSocket> samePort;
  {
    common::MutexLock lock(mu_);
    auto [first, last] = sockets_.equal_range(candidate.port());
    for (auto it = first; it != last; ++it) samePort.emplace_back(it->second, it->first);
  }
  if (samePort.empty()) return false;
  const bool anyWildcard =
      std::ranges::any_of(samePort, [](const OwnSocket& own) { return own.address().is_unspecified(); });
  // Only a wildcard-bound socket needs this machine's addresses.
  std::vector<ip::address> interfaces;
  if (anyWildcard) {
    for (const InterfaceAddress& entry : ListInterfaceAddresses()) interfaces.push_back(entry.address);
    // Unreadable (no descriptor for the netlink query): the port is taken as ours everywhere.
    if (interfaces.empty()) return true;
  }
  return NamesOwnSocket(candidate, samePort, interfaces);
}

void OwnAddresses::Add(const OwnSocket& socket) {
  common::MutexLock lock(mu_);
  sockets_.emplace(socket.port(), socket.address());
}

void OwnAddresses::Remove(const OwnSocket& socket) {
  common::MutexLock lock(mu_);
  auto [first, last] = sockets_.equal_range(socket.port());
  auto it = std::find_if(first, last, [&](const auto& entry) { return entry.second == socket.address(); });
  if (it != last) sockets_.erase(it);
}

OwnAddresses::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), socket_(std::move(other.socket_)) {}

OwnAddresses::Registration& OwnAddresses::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    socket_ = std::move(other.socket_);
  }
  return *this;
}

OwnAddresses::Registration::~Registration() { Release(); }

void OwnAddresses::Registration::Release() {
  if (owner_) owner_->Remove(socket_);
  owner_.reset();
}

}  // namespace rtc::pc
