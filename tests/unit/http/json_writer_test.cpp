#include "http/json_writer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace http {
namespace {

TEST(EncodeJson, WritesCompactSortedValuesWithANewline) {
  JsonObject peers;
  peers.Set("zed", JsonObject{{"state", "new"}, {"active", false}});
  peers.Set("Alpha", JsonObject{{"state", "connected"}, {"active", true}});
  JsonObject stats{{"videoPort", 50000},
                   {"source", ""},
                   {"peers", peers},
                   {"peerCount", std::size_t{2}},
                   {"audioPort", 50002}};
  EXPECT_EQ(EncodeJson(stats),
            R"({"audioPort":50002,"peerCount":2,"peers":{"Alpha":{"active":true,"state":"connected"},)"
            R"("zed":{"active":false,"state":"new"}},"source":"","videoPort":50000})"
            "\n");
  EXPECT_EQ(EncodeJson(JsonObject{{"status", "ok"}}), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(EncodeJson(JsonObject{}), "{}\n");
  EXPECT_EQ(EncodeJson(nullptr), "null\n");
  EXPECT_EQ(EncodeJson(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808\n");
  EXPECT_EQ(EncodeJson(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615\n");
}

TEST(EncodeJson, ArraysKeepTheirOrderAndNumbersReadBackExactly) {
  JsonArray array;
  array.Add(JsonObject{{"id", "b"}})
      .Add(0.25)
      .Add(1e-05)
      .Add(3.0)
      .Add(std::numeric_limits<double>::quiet_NaN());
  array.Add(std::numeric_limits<double>::infinity()).Add(JsonArray{});
  EXPECT_EQ(EncodeJson(array), "[{\"id\":\"b\"},0.25,1e-05,3,null,null,[]]\n");
}

TEST(EncodeJson, KeysSortByBytesAndASetReplaces) {
  JsonObject object;
  object.Set("b", 1).Set("\xC3\xA9", 2).Set("B", 3).Set("a", 4).Set("b", 5);
  EXPECT_EQ(EncodeJson(object), "{\"B\":3,\"a\":4,\"b\":5,\"\xC3\xA9\":2}\n");
}

TEST(EncodeJson, EscapesTextLikeGo) {
  struct Case {
    std::string text;
    std::string_view json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"quote\" back\\slash /", R"("quote\" back\\slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8 \xE2\x80\xA9", R"("\u2028 \u2029")"},
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},                                // truncated sequence
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // each bad byte on its own
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // UTF-8 encoded surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeJson(c.text), std::string(c.json) + "\n");
  }
  EXPECT_EQ(EncodeJson(JsonObject{{"<&>", "x"}}), "{\"\\u003c\\u0026\\u003e\":\"x\"}\n");
}

}  // namespace
}  // namespace http
