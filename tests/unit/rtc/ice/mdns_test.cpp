#include "rtc/ice/mdns.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rtc::ice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "<uuid>.local" as labels: 36-byte label, "local", root.
Bytes NameBytes(const std::string& first) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(first.size()));
  for (char c : first) out.push_back(static_cast<std::uint8_t>(c));
  for (char c : std::string_view("\x05local")) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(0);
  return out;
}

void Append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }

TEST(MdnsQuery, AsksForAAndAaaaWithIdZero) {
  auto query = BuildMdnsQuery("peer-1.local");
  ASSERT_TRUE(query.has_value()) << query.error().Text();
  Bytes want = {
      0x00, 0x00,  // ID 0
      0x00, 0x00,  // flags: standard query
      0x00, 0x02,  // QDCOUNT
      0x00, 0x00,  // ANCOUNT
      0x00, 0x00,  // NSCOUNT
      0x00, 0x00,  // ARCOUNT
  };
  for (std::uint8_t type : {1, 28}) {
    Bytes name = NameBytes("peer-1");
    want.insert(want.end(), name.begin(), name.end());
    Append(want, {0x00, type, 0x00, 0x01});  // QTYPE A / AAAA, QCLASS IN
  }
  EXPECT_EQ(*query, want);
}

TEST(MdnsQuery, RejectsNamesItCannotAsk) {
  for (const std::string& name :
       std::vector<std::string>{"example.org", "local", ".local", "a..local", std::string(64, 'a') + ".local",
                                std::string(250, 'a') + ".local"}) {
    EXPECT_FALSE(BuildMdnsQuery(name).has_value()) << name;
  }
  EXPECT_TRUE(BuildMdnsQuery("Host.LOCAL.").has_value());
}

// A response to "peer-1.local" whose answer uses a compression pointer back to the question.
Bytes CompressedResponse() {
  Bytes msg = {
      0x00, 0x00,  // ID
      0x84, 0x00,  // QR, AA
      0x00, 0x01,  // QDCOUNT
      0x00, 0x02,  // ANCOUNT
      0x00, 0x00,  // NSCOUNT
      0x00, 0x00,  // ARCOUNT
  };
  Bytes name = NameBytes("peer-1");  // at offset 12
  msg.insert(msg.end(), name.begin(), name.end());
  Append(msg, {0x00, 0x01, 0x00, 0x01});  // question A IN
  // Answer 1: a TXT record of another name, to be skipped.
  Bytes other = NameBytes("other");
  msg.insert(msg.end(), other.begin(), other.end());
  Append(msg, {0x00, 0x10, 0x80, 0x01, 0, 0, 0, 120, 0x00, 0x02, 0x01, 'x'});
  // Answer 2: pointer to offset 12, A, IN with cache-flush, TTL 120, 4 bytes.
  Append(msg, {0xC0, 0x0C, 0x00, 0x01, 0x80, 0x01, 0, 0, 0, 120, 0x00, 0x04, 192, 0, 2, 7});
  return msg;
}

TEST(MdnsAnswer, FollowsCompressionAndMatchesTheNameCaseInsensitively) {
  auto result = ParseMdnsAnswer(CompressedResponse(), "PEER-1.local");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(result->value().to_string(), "192.0.2.7");
}

TEST(MdnsAnswer, ReadsAaaaFromTheAdditionalSection) {
  Bytes msg = {0, 0, 0x84, 0x00, 0, 0, 0, 0, 0, 0, 0, 1};  // one additional record
  Bytes name = NameBytes("v6host");
  msg.insert(msg.end(), name.begin(), name.end());
  Append(msg, {0x00, 0x1C, 0x00, 0x01, 0, 0, 0, 120, 0x00, 0x10});
  Append(msg, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02});
  auto result = ParseMdnsAnswer(msg, "v6host.local");
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(result->value().to_string(), "fd00::2");
}

TEST(MdnsAnswer, IgnoresOtherNamesQueriesAndErrorResponses) {
  Bytes msg = CompressedResponse();
  auto otherName = ParseMdnsAnswer(msg, "peer-2.local");
  ASSERT_TRUE(otherName.has_value());
  EXPECT_FALSE(otherName->has_value());

  for (std::uint16_t flags : {0x0000, 0x8403, 0x8C00}) {  // a query, NXDOMAIN, opcode 1
    Bytes changed = msg;
    changed[2] = static_cast<std::uint8_t>(flags >> 8);
    changed[3] = static_cast<std::uint8_t>(flags);
    auto result = ParseMdnsAnswer(changed, "peer-1.local");
    ASSERT_TRUE(result.has_value()) << flags;
    EXPECT_FALSE(result->has_value()) << flags;
  }
}

TEST(MdnsAnswer, RejectsMalformedMessagesWithoutReadingPastTheEnd) {
  const Bytes good = CompressedResponse();
  // Every truncation of a valid response must fail cleanly (ASan catches any overread).
  for (std::size_t size = 0; size < good.size(); ++size) {
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    cut.shrink_to_fit();
    auto result = ParseMdnsAnswer(cut, "peer-1.local");
    EXPECT_TRUE(!result.has_value() || !result->has_value()) << "size " << size;
  }

  const Bytes header = {0, 0, 0x84, 0x00, 0, 0, 0, 1, 0, 0, 0, 0};
  const std::vector<std::pair<std::string, Bytes>> names = {
      {"pointer to itself", {0xC0, 0x0C}},      {"pointer forward", {0xC0, 0x0E, 0x00}},
      {"pointer past the end", {0xC0, 0xFF}},   {"reserved label type", {0x40, 'a', 0x00}},
      {"label past the end", {0x3F, 'a', 'b'}},
  };
  for (const auto& [what, name] : names) {
    Bytes msg = header;
    msg.insert(msg.end(), name.begin(), name.end());
    Append(msg, {0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x04, 1, 2, 3, 4});
    EXPECT_FALSE(ParseMdnsAnswer(msg, "a.local").has_value()) << what;
  }

  // A name of five full labels is longer than the 255 bytes a DNS name may have.
  Bytes longName = {0, 0, 0x84, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};  // one question
  for (int i = 0; i < 5; ++i) {
    longName.push_back(63);
    longName.insert(longName.end(), 63, 'a');
  }
  Append(longName, {0x00, 0x00, 0x01, 0x00, 0x01});
  EXPECT_FALSE(ParseMdnsAnswer(longName, "a.local").has_value());
}

TEST(MdnsName, RecognisesLocalNames) {
  EXPECT_TRUE(IsMdnsName("1f2e3d4c-aaaa-bbbb-cccc-000000000000.local"));
  EXPECT_TRUE(IsMdnsName("host.LOCAL."));
  EXPECT_FALSE(IsMdnsName(".local"));
  EXPECT_FALSE(IsMdnsName("192.0.2.1"));
  EXPECT_FALSE(IsMdnsName("local"));
  EXPECT_FALSE(IsMdnsName("host.localdomain"));
}

}  // namespace
}  // namespace rtc::ice
