#include "rtc/pc/own_addresses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rtc/pc/in_flight_limit.hpp"

namespace rtc::pc {
namespace {

namespace ip = boost::asio::ip;

TEST(NamesOwnSocket, MatchesAnyNameOfThisMachineOnAnOwnPort) {
  const std::vector<std::uint16_t> ownPorts = {5004, 5006, 9800, 41000};
  const std::vector<ip::address> interfaces = {ip::make_address("192.0.2.10"),
                                               ip::make_address("2001:db8::10")};
  struct Case {
    const char* address;
    std::uint16_t port;
    bool own;
  };
  const Case cases[] = {
      {"127.0.0.1", 5004, true},
      {"127.0.0.1", 5006, true},
      {"127.9.8.7", 5004, true},  // all of 127.0.0.0/8 is loopback
      {"0.0.0.0", 5006, true},    // the unspecified address arrives locally
      {"::", 5004, true},
      {"::1", 9800, true},
      {"::ffff:127.0.0.1", 5004, true},  // IPv4-mapped loopback
      {"192.0.2.10", 41000, true},       // an interface address
      {"::ffff:192.0.2.10", 41000, true},
      {"2001:db8::10", 5004, true},
      {"127.0.0.1", 5005, false},  // an honest viewer on this machine, another port
      {"192.0.2.10", 41001, false},
      {"192.0.2.11", 5004, false},  // another machine on an own port number
      {"2001:db8::11", 5004, false},
      {"198.51.100.7", 9800, false},
  };
  for (const Case& c : cases) {
    const ip::udp::endpoint candidate(ip::make_address(c.address), c.port);
    EXPECT_EQ(NamesOwnSocket(candidate, ownPorts, interfaces), c.own) << candidate;
  }
}

TEST(OwnAddresses, APortStaysOwnWhileAnyRegistrationHoldsIt) {
  auto own = OwnAddresses::Create();
  const ip::udp::endpoint loopback(ip::address_v4::loopback(), 50123);
  EXPECT_FALSE(own->Names(loopback));
  std::optional<OwnAddresses::Registration> first = own->Register(50123);
  std::optional<OwnAddresses::Registration> second = own->Register(50123);  // v4 and v6 on one number
  EXPECT_TRUE(own->Names(loopback));
  first.reset();
  EXPECT_TRUE(own->Names(loopback));
  OwnAddresses::Registration moved = std::move(*second);
  second.reset();
  EXPECT_TRUE(own->Names(loopback));
  moved = OwnAddresses::Registration();
  EXPECT_FALSE(own->Names(loopback));

  own->RegisterForever(50124);
  EXPECT_TRUE(own->Names({ip::address_v4::loopback(), 50124}));
  EXPECT_FALSE(own->Names({ip::make_address("198.51.100.7"), 50124}));
}

TEST(InFlightLimit, RefusesBeyondItsCapacityAndTakesBackDroppedTickets) {
  auto limit = InFlightLimit::Create(2);
  std::vector<InFlightLimit::Ticket> held;
  for (int i = 0; i < 3; ++i) {
    if (auto ticket = limit->TryTake()) held.push_back(std::move(*ticket));
  }
  EXPECT_EQ(held.size(), 2u);
  EXPECT_EQ(limit->InUse(), 2u);
  held.pop_back();
  EXPECT_EQ(limit->InUse(), 1u);
  EXPECT_TRUE(limit->TryTake().has_value());  // taken and dropped again at once
  EXPECT_EQ(limit->InUse(), 1u);
  held.clear();
  EXPECT_EQ(limit->InUse(), 0u);
}

}  // namespace
}  // namespace rtc::pc
