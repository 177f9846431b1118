#include "rtc/ice/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtc::ice {
namespace {

struct GoodUrl {
  std::string text;
  IceUrl want;
};

TEST(ParseIceUrl, AcceptsEverySchemeWithItsDefaults) {
  const std::vector<GoodUrl> cases = {
      {"stun:stun.example.org", {IceScheme::kStun, "stun.example.org", 3478, IceTransport::kUdp}},
      {"stun:127.0.0.1:19302", {IceScheme::kStun, "127.0.0.1", 19302, IceTransport::kUdp}},
      {"STUN:Example.org:1", {IceScheme::kStun, "Example.org", 1, IceTransport::kUdp}},
      {"stun:[::1]", {IceScheme::kStun, "::1", 3478, IceTransport::kUdp}},
      {"stun:[2001:db8::5]:65535", {IceScheme::kStun, "2001:db8::5", 65535, IceTransport::kUdp}},
      {"stuns:example.org", {IceScheme::kStuns, "example.org", 5349, IceTransport::kUdp}},
      {"turn:example.org", {IceScheme::kTurn, "example.org", 3478, IceTransport::kUdp}},
      {"turn:example.org:80?transport=tcp", {IceScheme::kTurn, "example.org", 80, IceTransport::kTcp}},
      {"turns:example.org", {IceScheme::kTurns, "example.org", 5349, IceTransport::kTcp}},
      {"turns:[::1]:443?transport=udp", {IceScheme::kTurns, "::1", 443, IceTransport::kUdp}},
  };
  for (const auto& c : cases) {
    auto url = ParseIceUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().Text();
    EXPECT_EQ(*url, c.want) << c.text;
  }
}

struct BadUrl {
  std::string text;
  std::string reason;
};

TEST(ParseIceUrl, RejectsWithTheExactReason) {
  const std::vector<BadUrl> cases = {
      {"", "unknown scheme type"},
      {"stun.example.org", "unknown scheme type"},
      {"http:example.org", "unknown scheme type"},
      {"stunx:example.org", "unknown scheme type"},
      {"stun:", "invalid hostname"},
      {"stun::3478", "invalid hostname"},
      {"stun:exa mple.org", "invalid hostname"},
      {"stun://example.org", "invalid hostname"},
      {"stun:[::1", "invalid hostname"},
      {"stun:[not-v6]:3478", "invalid hostname"},
      {"stun:[::1]3478", "invalid hostname"},
      {"stun:example.org:", "invalid port"},
      {"stun:example.org:abc", "invalid port"},
      {"stun:example.org:3478 ", "invalid port"},
      {"stun:example.org:65536", "invalid port"},
      {"stun:example.org:0", "invalid port"},
      {"stun:example.org:-1", "invalid port"},
      {"stun:example.org?transport=udp", "queries not supported in stun address"},
      {"stuns:example.org:5349?", "queries not supported in stun address"},
      {"turn:example.org?foo=bar", "invalid query"},
      {"turn:example.org?transport=sctp", "invalid transport protocol type"},
      {" stun:x", "parse \" stun:x\": first path segment in URL cannot contain colon"},
      {":3478", "parse \":3478\": missing protocol scheme"},
      {"stun:x\n", "parse \"stun:x\\x0a\": net/url: invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto url = ParseIceUrl(c.text);
    ASSERT_FALSE(url.has_value()) << '"' << c.text << "\" parsed";
    EXPECT_EQ(url.error().Text(), c.reason) << '"' << c.text << '"';
  }
}

TEST(ValidateIceServer, WrapsTheReasonAsInvalidAccessError) {
  const std::vector<std::string> urls = {"stun:127.0.0.1", "stun:"};
  auto result = ValidateIceServer(urls, "", "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "InvalidAccessError: invalid hostname");
  ASSERT_NE(result.error().Cause(), nullptr);
  EXPECT_EQ(result.error().Cause()->Text(), "invalid hostname");
}

TEST(ValidateIceServer, TurnNeedsBothCredentials) {
  const std::vector<std::string> urls = {"turn:127.0.0.1"};
  for (auto [user, pass] : {std::pair{"", ""}, {"user", ""}, {"", "secret"}}) {
    auto result = ValidateIceServer(urls, user, pass);
    ASSERT_FALSE(result.has_value()) << user << "/" << pass;
    EXPECT_EQ(result.error().Text(), "InvalidAccessError: turn server credentials required");
  }
  auto accepted = ValidateIceServer(urls, "user", "secret");
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Text();
  EXPECT_EQ(accepted->at(0).scheme, IceScheme::kTurn);
}

TEST(ValidateIceServer, ReturnsEveryUrlInOrder) {
  const std::vector<std::string> urls = {"stun:a.example", "stun:b.example:1", "stuns:[::1]"};
  auto result = ValidateIceServer(urls, "", "");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(result->size(), 3u);
  EXPECT_EQ(result->at(0).host, "a.example");
  EXPECT_EQ(result->at(1).port, 1);
  EXPECT_EQ(result->at(2).port, 5349);
}

}  // namespace
}  // namespace rtc::ice
