#pragma once

#include <boost/asio/ip/address.hpp>
#include <span>
#include <vector>

namespace rtc::pc {

// One address of one network interface, as the kernel lists it.
struct InterfaceAddress {
  boost::asio::ip::address address;
  bool up = false;
  bool loopback = false;
};

// The addresses that get host candidates: every address of an up, non-loopback interface, IPv4 and
// IPv6 alike, except IPv6 link-local ones (they need a scope and never reach a browser's peer),
// each once and in the kernel's order. A host with none of them falls back to 127.0.0.1, so a peer
// on the same machine can still connect.
std::vector<boost::asio::ip::address> ChooseHostAddresses(std::span<const InterfaceAddress> interfaces);

// The interface addresses of this machine (getifaddrs); empty when they cannot be read.
std::vector<InterfaceAddress> ListInterfaceAddresses();

}  // namespace rtc::pc
