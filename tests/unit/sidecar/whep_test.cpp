/*
 * Checks the signalling side of a player session: reading trickled ICE fragments, comparing an
 * If-Match field with the session tag, building reply headers, making session ids and limiting how
 * many sessions are held. The parser yields either a fragment or an error with a text, so the
 * tests establish which one came back before reading it. Each test builds its own inputs and
 * shares no state with the others, so their order does not matter.
 */
#include "sidecar/whep.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace sidecar {
namespace {

TEST(TrickleFragment, ReadsCredentialsMidCandidatesAndTheEnd) {
  // A player's PATCH as RFC 8840 section 9 lays it out, CRLF line ends.
  const std::string body =
      "a=ice-ufrag:EsAw\r\n"
      "a=ice-pwd:P2uYro0UCOQ4zxjKXaWCBui1\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:0\r\n"
      "a=candidate:1387637174 1 udp 2122260223 192.0.2.1 61764 typ host generation 0\r\n"
      "a=candidate:3471623853 1 udp 2122194687 198.51.100.2 61765 typ host generation 0\r\n"
      "a=end-of-candidates\r\n";
  auto fragment = parseTrickleFragment(body);
  ASSERT_TRUE(fragment) << fragment.error().Text();
  EXPECT_EQ(fragment->iceUfrag, "EsAw");
  EXPECT_EQ(fragment->icePwd, "P2uYro0UCOQ4zxjKXaWCBui1");
  EXPECT_EQ(fragment->mid, "0");
  // Fatal on a mismatch, because the next check indexes the first element.
  ASSERT_EQ(fragment->candidates.size(), 2u);
  // The stored candidate loses the leading "a=" but keeps "candidate:", and the CRLF is not part
  // of it.
  EXPECT_EQ(fragment->candidates[0],
            "candidate:1387637174 1 udp 2122260223 192.0.2.1 61764 typ host generation 0");
  EXPECT_TRUE(fragment->endOfCandidates);
}

TEST(TrickleFragment, TakesWhatMattersAndRefusesWhatIsNotSdp) {
  // Where ok is false the remaining columns are placeholders: the loop moves on before comparing
  // them.
  const struct {
    const char* body;
    bool ok;
    std::size_t candidates;
    bool end;
    const char* ufrag;
  } cases[] = {
      {"", true, 0, false, ""},
      {"a=end-of-candidates\n", true, 0, true, ""},
      {"a=candidate:1 1 udp 1 192.0.2.1 9 typ host\n", true, 1, false, ""},  // LF alone
      // A whole description reads the same way: its other lines are passed over.
      {"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=ice-ufrag:abcd\r\n", true, 0,
       false, "abcd"},
      {"a=ice-ufrag:first\na=ice-ufrag:second\n", true, 0, false, "first"},
      {"a=candidate:\n", false, 0, false, ""},
      {"a=candidate\n", false, 0, false, ""},
      {"a=ice-ufrag:\n", false, 0, false, ""},
      {"candidate:1 1 udp 1 192.0.2.1 9 typ host\n", false, 0, false, ""},
      {"A=end-of-candidates\n", false, 0, false, ""},
      {"{\"candidate\":\"x\"}", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto fragment = parseTrickleFragment(c.body);
    // Stops the whole test at the first row with the wrong outcome, so later rows go unreported.
    ASSERT_EQ(fragment.has_value(), c.ok) << c.body;
    if (!fragment) continue;
    EXPECT_EQ(fragment->candidates.size(), c.candidates) << c.body;
    EXPECT_EQ(fragment->endOfCandidates, c.end) << c.body;
    EXPECT_EQ(fragment->iceUfrag, c.ufrag) << c.body;
  }
}

// A refusal goes back to the player in the reply: it quotes the start of the line, not a whole
// body of one line.
TEST(TrickleFragment, RefusalQuotesOnlyTheStartOfTheLine) {
  // The prefixes reach different refusals: a line that is no attribute at all, and two known
  // attribute names that run on into other letters with no colon. Each line is over 100000
  // characters, yet the error text must stay under 200.
  for (const char* prefix : {"x", "a=candidate", "a=ice-ufrag"}) {
    auto fragment = parseTrickleFragment(std::string(prefix) + std::string(100000, 'z'));
    ASSERT_FALSE(fragment) << prefix;
    EXPECT_LT(fragment.error().Text().size(), 200u) << prefix;
  }
}

TEST(IfMatch, StrongComparisonOfTheSessionTag) {
  // The quotes are part of the tag, which is why the bare 1f2e below differs from it.
  const std::string etag = "\"1f2e\"";
  const std::pair<const char*, IfMatch> cases[] = {
      {"", IfMatch::kAbsent},
      {"  ", IfMatch::kAbsent},
      {"*", IfMatch::kAny},
      {"\"1f2e\"", IfMatch::kMatches},
      {" \"1f2e\" ", IfMatch::kMatches},
      {"\"other\", \"1f2e\"", IfMatch::kMatches},
      {"1f2e", IfMatch::kDiffers},  // unquoted is another tag
      {"W/\"1f2e\"", IfMatch::kDiffers},
      {"\"1f2\"", IfMatch::kDiffers},
      {"\"other\"", IfMatch::kDiffers},
  };
  for (const auto& [field, result] : cases) EXPECT_EQ(compareIfMatch(field, etag), result) << field;
}

TEST(WhepReplyHeaders, AllowTheOriginAndExposeWhatAPlayerReads) {
  http::Headers headers = whepReplyHeaders("https://watch.example");
  EXPECT_EQ(headers.Get("Access-Control-Allow-Origin"), "https://watch.example");
  std::string_view exposed = headers.Get("Access-Control-Expose-Headers");
  // A substring search, so the order and separators of the list are left open.
  for (std::string_view name : {"Location", "ETag", "Link", "Accept-Patch"}) {
    EXPECT_NE(exposed.find(name), std::string_view::npos) << name;
  }
}

TEST(SessionIds, AreFreshAndCarry128Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newSessionId();
    // 32 hex digits of 4 bits each make the 128 bits.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a single repeated id would leave 99.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SessionLimit, GivesASlotBackWhenItsHolderLetsGo) {
  SessionLimit limit(2);
  auto first = limit.Reserve();
  auto second = limit.Reserve();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(limit.Reserve(), nullptr);
  first.reset();
  EXPECT_NE(limit.Reserve(), nullptr);  // taken and given back at once
  // Passes only if the temporary above released its slot: second still holds one of the two.
  EXPECT_NE(limit.Reserve(), nullptr);
}

}  // namespace
}  // namespace sidecar
