#include "rtc/pc/remote_candidate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::pc {
namespace {

struct Case {
  std::string text;
  bool kept;
};

// Only candidates that need no multicast DNS: those are covered inside a private network.
TEST(PrepareRemoteCandidate, DropsActiveTcpAndPassesAddressesThroughUnchanged) {
  const std::vector<Case> cases = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host", true},
      {"candidate:2 1 udp 1694498815 198.51.100.7 40000 typ srflx raddr 192.0.2.1 rport 50000", true},
      {"candidate:3 1 udp 2130706431 fd00::5 50002 typ host", true},
      {"candidate:4 1 tcp 1518280447 192.0.2.1 9 typ host tcptype active", false},
      {"candidate:5 1 tcp 1518214911 192.0.2.1 50004 typ host tcptype passive", true},
  };
  for (const auto& c : cases) {
    auto parsed = ice::ParseCandidate(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    boost::asio::io_context io;
    std::vector<std::optional<ice::Candidate>> results;
    auto lookup =
        PrepareRemoteCandidate(io, *parsed, [&](std::optional<ice::Candidate> r) { results.push_back(r); });
    EXPECT_EQ(lookup, nullptr);
    EXPECT_TRUE(results.empty()) << "never inside the call";
    io.run();
    ASSERT_EQ(results.size(), 1u) << c.text;
    EXPECT_EQ(results[0].has_value(), c.kept) << c.text;
    if (c.kept) {
      EXPECT_EQ(*results[0], *parsed) << c.text;
    }
  }
}

}  // namespace
}  // namespace rtc::pc
