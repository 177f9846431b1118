#include "rtc/pc/host_addresses.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::pc {
namespace {

namespace ip = boost::asio::ip;

InterfaceAddress Entry(const char* text, bool up = true, bool loopback = false) {
  return {ip::make_address(text), up, loopback};
}

std::vector<std::string> Texts(const std::vector<ip::address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

TEST(ChooseHostAddresses, KeepsUpGlobalAddressesOfBothFamiliesInOrder) {
  const std::vector<InterfaceAddress> interfaces = {
      Entry("127.0.0.1", true, true),
      Entry("::1", true, true),
      Entry("192.0.2.2"),
      Entry("fd00::2"),
      Entry("fe80::fc:ff:fe00:1"),
      Entry("198.51.100.1", false),
      Entry("192.0.2.2"),
      Entry("::ffff:192.0.2.9"),
      Entry("2001:db8::1"),
  };
  EXPECT_EQ(Texts(ChooseHostAddresses(interfaces)),
            (std::vector<std::string>{"192.0.2.2", "fd00::2", "2001:db8::1"}));
}

TEST(ChooseHostAddresses, FallsBackToIpv4LoopbackWhenNothingElseIsUsable) {
  const std::vector<InterfaceAddress> onlyLoopbackAndLinkLocal = {
      Entry("127.0.0.1", true, true), Entry("::1", true, true), Entry("fe80::1"), Entry("192.0.2.1", false)};
  EXPECT_EQ(Texts(ChooseHostAddresses(onlyLoopbackAndLinkLocal)), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(Texts(ChooseHostAddresses({})), std::vector<std::string>{"127.0.0.1"});
}

TEST(ListInterfaceAddresses, ReportsTheLoopbackInterface) {
  const auto interfaces = ListInterfaceAddresses();
  bool sawLoopback = false;
  for (const auto& entry : interfaces) {
    if (entry.address == ip::address_v4::loopback()) sawLoopback = entry.loopback;
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace rtc::pc
