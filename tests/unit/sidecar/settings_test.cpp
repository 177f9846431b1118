#include "sidecar/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace sidecar {
namespace {

TEST(IntegerSetting, FollowsTheRuleExactly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"9800", 9800},
      {"+8080", 8080},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},  // one past the range
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 9800", std::nullopt},
      {"9800 ", std::nullopt},
      {"98x", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"٣", std::nullopt},  // non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseIntegerSetting(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(IntegerSetting, EnvironmentFallsBackWhenUnsetEmptyOrInvalid) {
  ::unsetenv("SIDECAR_TEST_INT");
  EXPECT_EQ(envIntOrDefault("SIDECAR_TEST_INT", 1280), 1280);
  ::setenv("SIDECAR_TEST_INT", "", 1);
  EXPECT_EQ(envIntOrDefault("SIDECAR_TEST_INT", 1280), 1280);
  ::setenv("SIDECAR_TEST_INT", "abc", 1);
  EXPECT_EQ(envIntOrDefault("SIDECAR_TEST_INT", 1280), 1280);
  ::setenv("SIDECAR_TEST_INT", "-480", 1);
  EXPECT_EQ(envIntOrDefault("SIDECAR_TEST_INT", 1280), -480);
  ::unsetenv("SIDECAR_TEST_INT");
}

TEST(StunServers, SplitAtEveryCommaWithoutTrimming) {
  struct Case {
    const char* value;
    std::vector<std::string> servers;
  };
  const Case cases[] = {
      {"stun:127.0.0.1:3478", {"stun:127.0.0.1:3478"}},
      {"stun:a,stun:b", {"stun:a", "stun:b"}},
      {"stun:a, stun:b", {"stun:a", " stun:b"}},
      {"stun:a,,stun:b", {"stun:a", "", "stun:b"}},
      {"stun:a,", {"stun:a", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) {
    ::setenv("STUN_SERVERS", c.value, 1);
    EXPECT_EQ(getStunServers(), c.servers) << c.value;
  }
  ::unsetenv("STUN_SERVERS");
}

TEST(StunServers, BuiltInListWhenUnsetOrEmpty) {
  for (bool setEmpty : {false, true}) {
    if (setEmpty) {
      ::setenv("STUN_SERVERS", "", 1);
    } else {
      ::unsetenv("STUN_SERVERS");
    }
    auto servers = getStunServers();
    ASSERT_EQ(servers.size(), 9u);
    for (std::size_t i = 0; i < servers.size(); ++i) {
      EXPECT_EQ(servers[i], defaultStunServers[i]);
      EXPECT_TRUE(servers[i].starts_with("stun:"));
      EXPECT_TRUE(servers[i].ends_with(i < 8 ? ":3478" : ":19302")) << servers[i];
    }
    std::set<std::string> distinct(servers.begin(), servers.end());
    EXPECT_EQ(distinct.size(), 9u);
  }
  ::unsetenv("STUN_SERVERS");
}

}  // namespace
}  // namespace sidecar
