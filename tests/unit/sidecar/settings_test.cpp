#include "sidecar/settings.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "sidecar/fan_out.hpp"
#include "sidecar/whep.hpp"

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

TEST(FanOutThreads, ACountFromOneTo64ElseTheDefault) {
  const std::size_t fallback = defaultFanOutThreads();
  const std::pair<const char*, std::size_t> cases[] = {
      {"1", 1},         {"4", 4},         {"64", 64},        {"0", fallback},
      {"65", fallback}, {"-2", fallback}, {"two", fallback}, {"", fallback},
  };
  for (const auto& [text, threads] : cases) {
    ::setenv("SIDECAR_FANOUT_THREADS", text, 1);
    EXPECT_EQ(fanOutThreadsSetting(), threads) << text;
  }
  ::unsetenv("SIDECAR_FANOUT_THREADS");
  EXPECT_EQ(fanOutThreadsSetting(), fallback);
}

TEST(WhepSettings, DefaultsAndWhatEachVariableTakes) {
  const char* names[] = {"SIDECAR_WHEP", "SIDECAR_WHEP_TOKEN", "SIDECAR_WHEP_ALLOW_ORIGIN",
                         "SIDECAR_WHEP_MAX_SESSIONS"};
  for (const char* name : names) ::unsetenv(name);
  WhepSettings defaults = whepSettingsFromEnvironment();
  EXPECT_TRUE(defaults.enabled);
  EXPECT_EQ(defaults.token, "");
  EXPECT_EQ(defaults.allowOrigin, "*");
  EXPECT_EQ(defaults.maxSessions, kDefaultWhepMaxSessions);

  const struct {
    const char* whep;
    bool enabled;
  } switches[] = {{"0", false}, {"1", true}, {"", true}, {"yes", true}};
  for (const auto& c : switches) {
    ::setenv("SIDECAR_WHEP", c.whep, 1);
    EXPECT_EQ(whepSettingsFromEnvironment().enabled, c.enabled) << c.whep;
  }
  const std::pair<const char*, std::int64_t> caps[] = {{"5", 5},
                                                       {"1", 1},
                                                       {"0", kDefaultWhepMaxSessions},
                                                       {"-3", kDefaultWhepMaxSessions},
                                                       {"many", kDefaultWhepMaxSessions}};
  for (const auto& [text, cap] : caps) {
    ::setenv("SIDECAR_WHEP_MAX_SESSIONS", text, 1);
    EXPECT_EQ(whepSettingsFromEnvironment().maxSessions, cap) << text;
  }
  ::setenv("SIDECAR_WHEP_TOKEN", "player", 1);
  ::setenv("SIDECAR_WHEP_ALLOW_ORIGIN", "https://watch.example", 1);
  WhepSettings set = whepSettingsFromEnvironment();
  EXPECT_EQ(set.token, "player");
  EXPECT_EQ(set.allowOrigin, "https://watch.example");
  for (const char* name : names) ::unsetenv(name);
}

// The default follows the cores the process may run on (taskset), not the machine's.
TEST(FanOutThreads, DefaultIsOnePerTwoUsableCoresFromTwoToEight) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  const struct {
    int cores;
    std::size_t threads;
  } cases[] = {{1, 1}, {2, 2}, {3, 2}, {5, 2}, {8, 4}, {20, 8}};
  for (const auto& c : cases) {
    if (CPU_COUNT(&all) < c.cores) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; taken < c.cores; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(defaultFanOutThreads(), c.threads) << c.cores << " cores";
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
}

}  // namespace
}  // namespace sidecar
