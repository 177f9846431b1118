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

bool NamesOwnSocket(const ip::udp::endpoint& candidate, std::span<const std::uint16_t> ownPorts,
                    std::span<const ip::address> interfaces) {
  return std::ranges::find(ownPorts, candidate.port()) != ownPorts.end() &&
         IsThisMachine(candidate.address(), interfaces);
}

std::shared_ptr<OwnAddresses> OwnAddresses::Create() {
  return std::shared_ptr<OwnAddresses>(new OwnAddresses());
}

OwnAddresses::Registration OwnAddresses::Register(std::uint16_t port) {
  Add(port);
  return Registration(shared_from_this(), port);
}

void OwnAddresses::RegisterForever(std::uint16_t port) { Add(port); }

bool OwnAddresses::Names(const ip::udp::endpoint& candidate) const {
  {
    common::MutexLock lock(mu_);
    if (!ports_.contains(candidate.port())) return false;
  }
  std::vector<ip::address> interfaces;
  for (const InterfaceAddress& entry : ListInterfaceAddresses()) interfaces.push_back(entry.address);
  // Unreadable (no descriptor for the netlink query): an own port is taken as ours everywhere.
  if (interfaces.empty()) return true;
  const std::uint16_t port = candidate.port();
  return NamesOwnSocket(candidate, std::span(&port, 1), interfaces);
}

void OwnAddresses::Add(std::uint16_t port) {
  common::MutexLock lock(mu_);
  ++ports_[port];
}

void OwnAddresses::Remove(std::uint16_t port) {
  common::MutexLock lock(mu_);
  auto it = ports_.find(port);
  if (it != ports_.end() && --it->second == 0) ports_.erase(it);
}

OwnAddresses::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), port_(other.port_) {}

OwnAddresses::Registration& OwnAddresses::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = std::move(other.owner_);
    port_ = other.port_;
  }
  return *this;
}

OwnAddresses::Registration::~Registration() { Release(); }

void OwnAddresses::Registration::Release() {
  if (owner_) owner_->Remove(port_);
  owner_.reset();
}

}  // namespace rtc::pc
