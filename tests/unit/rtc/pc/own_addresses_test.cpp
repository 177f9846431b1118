#include "rtc/pc/own_addresses.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "rtc/pc/in_flight_limit.hpp"

namespace rtc::pc {
namespace {

namespace ip = boost::asio::ip;

TEST(NamesOwnSocket, MatchesWhereTheKernelWouldDeliverToAnOwnSocket) {
  const std::vector<OwnSocket> ownSockets = {
      {ip::make_address("127.0.0.1"), 5004},                                    // ingest, bound to loopback
      {ip::make_address("127.0.0.1"), 5006},   {ip::make_address("::"), 9800},  // listening on every address
      {ip::make_address("192.0.2.10"), 41000}, {ip::make_address("2001:db8::10"), 41002},
  };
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
      {"::ffff:127.0.0.1", 5004, true},  // IPv4-mapped loopback
      {"0.0.0.0", 5006, true},           // the unspecified address arrives locally
      {"::", 5004, true},
      {"127.0.0.1", 9800, true},  // a wildcard-bound socket answers every name of this machine
      {"127.9.8.7", 9800, true},
      {"::1", 9800, true},
      {"192.0.2.10", 9800, true},
      {"2001:db8::10", 9800, true},
      {"192.0.2.10", 41000, true},
      {"::ffff:192.0.2.10", 41000, true},
      {"2001:db8::10", 41002, true},
      {"127.9.8.7", 5004, false},  // loopback, but not the address the socket is bound to
      {"::1", 5004, false},
      {"192.0.2.10", 5004, false},  // a viewer on this machine whose port number is ours
      {"127.0.0.1", 41000, false},
      {"2001:db8::10", 41000, false},
      {"127.0.0.1", 5005, false},   // an honest viewer on this machine, another port
      {"192.0.2.11", 9800, false},  // another machine on an own port number
      {"2001:db8::11", 41002, false},
      {"198.51.100.7", 5004, false},
  };
  for (const Case& c : cases) {
    const ip::udp::endpoint candidate(ip::make_address(c.address), c.port);
    EXPECT_EQ(NamesOwnSocket(candidate, ownSockets, interfaces), c.own) << candidate;
  }
}

TEST(OwnAddresses, ASocketStaysOwnWhileAnyRegistrationHoldsIt) {
  auto own = OwnAddresses::Create();
  const ip::udp::endpoint loopback(ip::address_v4::loopback(), 50123);
  EXPECT_FALSE(own->Names(loopback));
  std::optional<OwnAddresses::Registration> first = own->Register(loopback);
  std::optional<OwnAddresses::Registration> second = own->Register(loopback);
  std::optional<OwnAddresses::Registration> elsewhere = own->Register({ip::make_address("127.0.0.2"), 50123});
  EXPECT_TRUE(own->Names(loopback));
  first.reset();
  EXPECT_TRUE(own->Names(loopback));
  OwnAddresses::Registration moved = std::move(*second);
  second.reset();
  EXPECT_TRUE(own->Names(loopback));
  moved = OwnAddresses::Registration();
  EXPECT_FALSE(own->Names(loopback));  // the socket on 127.0.0.2 does not make 127.0.0.1 ours
  EXPECT_TRUE(own->Names({ip::make_address("127.0.0.2"), 50123}));

  own->RegisterForever({ip::udp::v6(), 50124});
  EXPECT_TRUE(own->Names({ip::address_v4::loopback(), 50124}));
  EXPECT_TRUE(own->Names({ip::address_v6::loopback(), 50124}));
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
