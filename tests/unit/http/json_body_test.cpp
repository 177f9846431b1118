#include "http/json_body.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

// The record of the candidate route: three texts and the line index.
struct Candidate {
  std::string id = "unset";
  std::string candidate;
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 7;

  common::Status Decode(std::string_view body) {
    return DecodeJsonBody(
        body,
        {{"id", &id}, {"candidate", &candidate}, {"sdpMid", &sdp_mid}, {"sdpMLineIndex", &sdp_mline_index}});
  }
};

TEST(DecodeJsonBody, FillsFieldsByTheMatchingRules) {
  struct Case {
    std::string_view body;
    std::string id;
    std::string sdp_mid;
    std::uint16_t index;
  };
  const Case cases[] = {
      {R"({"id":"a","sdpMid":"0","sdpMLineIndex":1})", "a", "0", 1},
      {"{}", "unset", "", 7},
      {"null", "unset", "", 7},
      {" \r\n\t{\"id\":\"a\"} ", "a", "", 7},
      {R"({"ID":"upper"})", "upper", "", 7},
      {R"({"Id":"mixed","SDPMID":"m","sdpmlineindex":2})", "mixed", "m", 2},
      {R"({"id":"exact","ID":"folded"})", "folded", "", 7},  // later duplicate wins
      {R"({"ID":"folded","id":"exact"})", "exact", "", 7},
      {R"({"id":"first","id":null})", "first", "", 7},  // a later null changes nothing
      {R"({"id":null,"sdpMLineIndex":null})", "unset", "", 7},
      {R"({"other":{"id":"nested","x":[1,{"y":2}]},"id":"outer"})", "outer", "", 7},
      {R"({"sdpMLineIndex":0})", "unset", "", 0},
      {R"({"sdpMLineIndex":65535})", "unset", "", 65535},
      {R"({"id":"\u00e9\ud83d\ude00\n"})", "\xC3\xA9\xF0\x9F\x98\x80\n", "", 7},
      // Only the first value is read: what follows, valid or not, is not looked at.
      {R"({"id":"one"}{"id":"two"})", "one", "", 7},
      {R"({"id":"one"} garbage [)", "one", "", 7},
      {"null x", "unset", "", 7},
      // Bytes that are not UTF-8 and lone surrogate escapes become U+FFFD.
      {"{\"id\":\"a\xFF"
       "b\xC3\"}",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       "", 7},
      {R"({"id":"\ud800x\udc00"})", "\xEF\xBF\xBDx\xEF\xBF\xBD", "", 7},
      {R"({"id":"\ud83d\u0041"})",
       "\xEF\xBF\xBD"
       "A",
       "", 7},
      {R"({"id":"\\ud800"})", "\\ud800", "", 7},  // an escaped backslash, not an escape
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Candidate record;
    ASSERT_TRUE(record.Decode(c.body)) << record.Decode(c.body).error().Text();
    EXPECT_EQ(record.id, c.id);
    EXPECT_EQ(record.sdp_mid, c.sdp_mid);
    EXPECT_EQ(record.sdp_mline_index, c.index);
  }
}

TEST(DecodeJsonBody, FailsWithTheReaderText) {
  struct Case {
    std::string_view body;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n\t ", "EOF"},
      {"{", "unexpected EOF"},
      {R"({"id")", "unexpected EOF"},
      {R"({"id":"abc)", "unexpected EOF"},
      {R"({"id":"a",)", "unexpected EOF"},
      {R"({"sdpMLineIndex":1)", "unexpected EOF"},
      {"tru", "unexpected EOF"},
      {"{\"id\":\"a\xE2\x82", "unexpected EOF"},
      {R"({"sdpMLineIndex":65536})",
       R"(json: cannot unmarshal number 65536 into field "sdpMLineIndex" of type uint16)"},
      {R"({"sdpMLineIndex":-1})",
       R"(json: cannot unmarshal number -1 into field "sdpMLineIndex" of type uint16)"},
      {R"({"sdpMLineIndex":-0})",
       R"(json: cannot unmarshal number -0 into field "sdpMLineIndex" of type uint16)"},
      {R"({"sdpMLineIndex":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "sdpMLineIndex" of type uint16)"},
      {R"({"sdpMLineIndex":1e2})",
       R"(json: cannot unmarshal number 1e2 into field "sdpMLineIndex" of type uint16)"},
      {R"({"sdpMLineIndex":"3"})",
       R"(json: cannot unmarshal string into field "sdpMLineIndex" of type uint16)"},
      {R"({"sdpMLineIndex":true})",
       R"(json: cannot unmarshal bool into field "sdpMLineIndex" of type uint16)"},
      {R"({"id":5})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"({"ID":false})", R"(json: cannot unmarshal bool into field "id" of type string)"},
      {R"({"id":{"a":1}})", R"(json: cannot unmarshal object into field "id" of type string)"},
      {R"({"id":["a"]})", R"(json: cannot unmarshal array into field "id" of type string)"},
      {R"({"id":1,"sdpMLineIndex":"x"})", R"(json: cannot unmarshal number into field "id" of type string)"},
      {R"("text")", "json: cannot unmarshal string into a value of type object"},
      {"[]", "json: cannot unmarshal array into a value of type object"},
      {"42", "json: cannot unmarshal number into a value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Candidate record;
    common::Status status = record.Decode(c.body);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

TEST(DecodeJsonBody, SyntaxFaultsWinOverTypeFaultsAndAreDescribed) {
  const std::string_view bodies[] = {
      R"({"id":5,})",       // type fault first, syntax fault later in the same value
      R"({"id" 1})",        // missing colon
      R"({"id":x})",        // bad literal
      R"({'id':1})",        // single quotes
      "{\"id\":\"a\nb\"}",  // raw control character in a string
      R"({"id":"\q"})",     // bad escape
      "\xFF{}",             // not UTF-8 outside a string
      "}",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    Candidate record;
    common::Status status = record.Decode(body);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().Text().starts_with("json: ")) << status.error().Text();
    EXPECT_EQ(status.error().Text().find("cannot unmarshal"), std::string::npos) << status.error().Text();
    EXPECT_EQ(status.error().Text().find("[json.exception"), std::string::npos) << status.error().Text();
  }
}

}  // namespace
}  // namespace http
