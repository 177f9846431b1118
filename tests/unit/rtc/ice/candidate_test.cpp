#include "rtc/ice/candidate.hpp"

#include <gtest/gtest.h>

namespace rtc::ice {
namespace {

TEST(Candidate, ParsesAndFormatsTheStandardForms) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: formats back to `text`
    CandidateType type;
    const char* address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", nullptr, CandidateType::kHost, "192.0.2.1",
       5000},
      {"candidate:842163049 1 udp 1677729535 198.51.100.7 61123 typ srflx raddr 10.0.0.2 rport 50000",
       nullptr, CandidateType::kServerReflexive, "198.51.100.7", 61123},
      {"candidate:3 2 udp 16777215 2001:db8::1 3478 typ relay raddr 2001:db8::2 rport 9", nullptr,
       CandidateType::kRelay, "2001:db8::1", 3478},
      // Without the prefix, upper-case transport, extensions Chromium adds: normalised on output.
      {"4 1 UDP 1845501695 203.0.113.5 1234 typ prflx raddr 0.0.0.0 rport 0 generation 0 ufrag abcd "
       "network-id 1",
       "candidate:4 1 udp 1845501695 203.0.113.5 1234 typ prflx raddr 0.0.0.0 rport 0",
       CandidateType::kPeerReflexive, "203.0.113.5", 1234},
      {"candidate:5 1 tcp 1518280447 192.0.2.9 9 typ host tcptype active", nullptr, CandidateType::kHost,
       "192.0.2.9", 9},
      {"candidate:6 1 udp 2122260223 4b1b6c8e-0000-4000-8000-000000000000.local 56143 typ host", nullptr,
       CandidateType::kHost, "4b1b6c8e-0000-4000-8000-000000000000.local", 56143},
  };
  for (const auto& c : cases) {
    auto parsed = ParseCandidate(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->type, c.type) << c.text;
    EXPECT_EQ(parsed->address, c.address) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
    EXPECT_EQ(UsabilityOf(*parsed), CandidateUsability::kUsable) << c.text;
    EXPECT_EQ(FormatCandidate(*parsed), c.formatted ? c.formatted : c.text);
  }
}

TEST(Candidate, ReadsEveryField) {
  auto c = ParseCandidate(
      "candidate:abc+/ 1 udp 1686052607 198.51.100.7 61123 typ srflx raddr 10.0.0.2 rport 50000");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->foundation, "abc+/");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->transport, "udp");
  EXPECT_EQ(c->priority, 1686052607u);
  EXPECT_EQ(c->relatedAddress, "10.0.0.2");
  EXPECT_EQ(c->relatedPort, 50000);
  EXPECT_TRUE(c->tcpType.empty());
}

TEST(Candidate, TellsUnusableCandidatesFromParseErrors) {
  struct Case {
    const char* text;
    CandidateUsability usability;
  };
  const Case unusable[] = {
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ wormhole", CandidateUsability::kUnknownType},
      {"candidate:1 1 sctp 1 192.0.2.1 5000 typ host", CandidateUsability::kUnknownNetworkType},
      {"candidate:1 1 udp 1 example.org 5000 typ host", CandidateUsability::kUnknownNetworkType},
  };
  for (const auto& c : unusable) {
    auto parsed = ParseCandidate(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(UsabilityOf(*parsed), c.usability) << c.text;
  }

  const char* malformed[] = {
      "candidate:1 1 udp 1 192.0.2.1 5000 typ",             // too short
      "candidate:1 1 udp 1 192.0.2.1 5000 type host",       // not "typ"
      "candidate:1 0 udp 1 192.0.2.1 5000 typ host",        // component 0
      "candidate:1 257 udp 1 192.0.2.1 5000 typ host",      // component above 256
      "candidate:1 1 udp 4294967296 192.0.2.1 1 typ host",  // priority above 32 bits
      "candidate:1 1 udp -1 192.0.2.1 5000 typ host",       // negative priority
      "candidate:1 1 udp 1 192.0.2.1 65536 typ host",       // port above 16 bits
      "candidate:1 1 udp 1 192.0.2.1 5x typ host",          // trailing junk in a number
      "candidate:f@o 1 udp 1 192.0.2.1 5000 typ host",      // foundation outside ice-char
      "candidate:123456789012345678901234567890123 1 udp 1 192.0.2.1 5000 typ host",  // foundation of 33
      "candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1",               // raddr without value pair
      "candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1 generation 0",  // raddr without rport
      "candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr 10.0.0.1 rport x",       // bad rport
      "",
  };
  for (const char* text : malformed) EXPECT_FALSE(ParseCandidate(text)) << text;
}

TEST(Candidate, PriorityFollowsTypeLocalPreferenceAndComponent) {
  // 2^24 * 126 + 2^8 * 65535 + 255
  EXPECT_EQ(CandidatePriority(CandidateType::kHost, 65535, 1), 2130706431u);
  EXPECT_EQ(CandidatePriority(CandidateType::kHost, 65535, 2), 2130706430u);
  EXPECT_EQ(CandidatePriority(CandidateType::kPeerReflexive, 0, 1), (110u << 24) + 255);
  EXPECT_EQ(CandidatePriority(CandidateType::kServerReflexive, 1, 1), (100u << 24) + 256 + 255);
  EXPECT_EQ(CandidatePriority(CandidateType::kRelay, 0, 256), 0u);

  // Every IPv6 address ranks above every IPv4 address, and addresses of a family stay distinct.
  EXPECT_GT(LocalPreference(true, 1000), LocalPreference(false, 0));
  EXPECT_GT(LocalPreference(false, 0), LocalPreference(false, 1));
  EXPECT_GT(LocalPreference(true, 0), LocalPreference(true, 1));
}

TEST(Candidate, PairPriorityFormula) {
  // 2^32 * MIN(G,D) + 2 * MAX(G,D) + (G > D ? 1 : 0)
  EXPECT_EQ(PairPriority(10, 20), (std::uint64_t{10} << 32) + 40);
  EXPECT_EQ(PairPriority(20, 10), (std::uint64_t{10} << 32) + 41);
  EXPECT_EQ(PairPriority(0xFFFFFFFF, 0xFFFFFFFF),
            (std::uint64_t{0xFFFFFFFF} << 32) + 2 * std::uint64_t{0xFFFFFFFF});
  // The two agents compute the same value for one pair when each puts the controlling side first.
  EXPECT_NE(PairPriority(7, 9), PairPriority(9, 7));
}

TEST(Candidate, FoundationGroupsByTypeBaseTransportAndServer) {
  const auto host = ComputeFoundation(CandidateType::kHost, "10.0.0.1", "udp", "");
  EXPECT_EQ(host, ComputeFoundation(CandidateType::kHost, "10.0.0.1", "udp", ""));
  EXPECT_NE(host, ComputeFoundation(CandidateType::kHost, "10.0.0.2", "udp", ""));
  EXPECT_NE(host, ComputeFoundation(CandidateType::kHost, "10.0.0.1", "tcp", ""));
  EXPECT_NE(host, ComputeFoundation(CandidateType::kServerReflexive, "10.0.0.1", "udp", ""));
  EXPECT_NE(ComputeFoundation(CandidateType::kServerReflexive, "10.0.0.1", "udp", "stun:a"),
            ComputeFoundation(CandidateType::kServerReflexive, "10.0.0.1", "udp", "stun:b"));
  Candidate candidate;
  candidate.foundation = host;
  candidate.address = "10.0.0.1";
  auto parsed = ParseCandidate(FormatCandidate(candidate));
  EXPECT_TRUE(parsed) << "foundation must be valid ice-chars";
}

}  // namespace
}  // namespace rtc::ice
