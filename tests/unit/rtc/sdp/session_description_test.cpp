#include "rtc/sdp/session_description.hpp"

#include <gtest/gtest.h>

#include <string>

namespace rtc::sdp {
namespace {

constexpr std::string_view kMinimal =
    "v=0\r\n"
    "o=- 42 7 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=x-unknown\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "b=AS:500\r\n"
    "a=mid:0\r\n"
    "a=rtcp-mux\r\n"
    "a=x-vendor:anything: goes here\r\n"
    "a=rtcp-fb:96 nack \r\n"
    "m=application 0/2 UDP/DTLS/SCTP webrtc-datachannel\r\n";

std::string WithLf(std::string_view crlf) {
  std::string lf;
  for (char c : crlf) {
    if (c != '\r') lf += c;
  }
  return lf;
}

void ExpectMinimal(const SessionDescription& sd) {
  EXPECT_EQ(sd.origin.username, "-");
  EXPECT_EQ(sd.origin.session_id, 42u);
  EXPECT_EQ(sd.origin.session_version, 7u);
  EXPECT_EQ(sd.origin.network_type, "IN");
  EXPECT_EQ(sd.origin.address_type, "IP4");
  EXPECT_EQ(sd.origin.address, "127.0.0.1");
  EXPECT_EQ(sd.session_name, "-");
  ASSERT_EQ(sd.lines.size(), 1u);
  EXPECT_EQ(sd.lines[0].type, 't');
  EXPECT_EQ(sd.lines[0].text, "0 0");
  ASSERT_EQ(sd.attributes.size(), 2u);
  EXPECT_EQ(sd.Find("group")->value, "BUNDLE 0");
  EXPECT_FALSE(sd.Find("x-unknown")->has_value);

  ASSERT_EQ(sd.media.size(), 2u);
  const MediaDescription& video = sd.media[0];
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(video.port, 9);
  EXPECT_FALSE(video.port_count);
  EXPECT_EQ(video.proto, "UDP/TLS/RTP/SAVPF");
  EXPECT_EQ(video.formats, (std::vector<std::string>{"96", "97"}));
  ASSERT_EQ(video.lines.size(), 2u);
  EXPECT_EQ(video.lines[1].type, 'b');
  EXPECT_EQ(video.lines[1].text, "AS:500");
  ASSERT_EQ(video.attributes.size(), 4u);
  EXPECT_EQ(video.attributes[0].key, "mid");
  EXPECT_EQ(video.attributes[0].value, "0");
  EXPECT_TRUE(video.attributes[1].key == "rtcp-mux" && !video.attributes[1].has_value);
  EXPECT_EQ(video.Find("x-vendor")->value, "anything: goes here");
  EXPECT_EQ(video.Find("rtcp-fb")->value, "96 nack ");

  const MediaDescription& data = sd.media[1];
  EXPECT_EQ(data.port, 0);
  EXPECT_EQ(data.port_count, 2);
  EXPECT_EQ(data.formats, (std::vector<std::string>{"webrtc-datachannel"}));
}

TEST(Parse, ReadsCrlfAndLfTextAlikeAndKeepsUnknownAttributes) {
  for (const std::string& text : {std::string(kMinimal), WithLf(kMinimal)}) {
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    ExpectMinimal(*parsed);
  }
}

TEST(Parse, WriteGivesBackTheCrlfText) {
  auto parsed = Parse(WithLf(kMinimal));
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(Write(*parsed), kMinimal);
}

TEST(Parse, ToleratesAMissingFinalLineEndAndBlankLines) {
  auto parsed = Parse("v=0\r\n\r\no=- 1 1 IN IP4 0.0.0.0\ns=\r\nm=audio 9 RTP/AVP 0");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->session_name, "");
  ASSERT_EQ(parsed->media.size(), 1u);
  EXPECT_EQ(parsed->media[0].formats, std::vector<std::string>{"0"});
}

struct BadText {
  std::string text;
  std::string error;
};

TEST(Parse, RejectsBrokenStructureWithTheLineInTheMessage) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
  const BadText cases[] = {
      {"", "sdp: empty description"},
      {"\r\n\r\n", "sdp: empty description"},
      {"xyz", R"(sdp: invalid syntax "xyz")"},
      {"v=0\r\nxyz\r\n", R"(sdp: invalid syntax "xyz")"},
      {"v=0\r\nA=b\r\n", R"(sdp: invalid syntax "A=b")"},
      {"v=0\r\n=b\r\n", R"(sdp: invalid syntax "=b")"},
      {"v=0\r\no x\r\n", R"(sdp: invalid syntax "o x")"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n", R"(sdp: invalid syntax "o=- 1 1 IN IP4 0.0.0.0")"},
      {"v=1\r\n", R"(sdp: invalid value "v=1")"},
      {head + "v=0\r\n", R"(sdp: invalid syntax "v=0")"},
      {head + "o=- 1 1 IN IP4 0.0.0.0\r\n", R"(sdp: invalid syntax "o=- 1 1 IN IP4 0.0.0.0")"},
      {head + "m=audio 9 RTP/AVP 0\r\ns=-\r\n", R"(sdp: invalid syntax "s=-")"},
      {"v=0\r\ns=-\r\n", R"(sdp: missing "o=" line)"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n", R"(sdp: missing "s=" line)"},
      {"v=0\r\no=- 1 IN IP4 0.0.0.0\r\ns=-\r\n", R"(sdp: invalid value "o=- 1 IN IP4 0.0.0.0")"},
      {"v=0\r\no=- x 1 IN IP4 0.0.0.0\r\ns=-\r\n", R"(sdp: invalid value "o=- x 1 IN IP4 0.0.0.0")"},
      {head + "a=\r\n", R"(sdp: invalid syntax "a=")"},
      {head + "a=:x\r\n", R"(sdp: invalid syntax "a=:x")"},
      {head + "m=audio 9 RTP/AVP\r\n", R"(sdp: invalid value "m=audio 9 RTP/AVP")"},
      {head + "m=audio x RTP/AVP 0\r\n", R"(sdp: invalid value "m=audio x RTP/AVP 0")"},
      {head + "m=audio 65536 RTP/AVP 0\r\n", R"(sdp: invalid value "m=audio 65536 RTP/AVP 0")"},
      {head + "m=audio 9/ RTP/AVP 0\r\n", R"(sdp: invalid value "m=audio 9/ RTP/AVP 0")"},
      {head + "m=audio -1 RTP/AVP 0\r\n", R"(sdp: invalid value "m=audio -1 RTP/AVP 0")"},
  };
  for (const BadText& c : cases) {
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Text(), c.error) << c.text;
  }
}

TEST(Parse, RefusesTextBeyondTheSizeCap) {
  std::string text = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n";
  while (text.size() <= (1u << 20)) text += "a=x-padding:0123456789012345678901234567890123456789\r\n";
  auto parsed = Parse(text);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "sdp: description too large");
}

}  // namespace
}  // namespace rtc::sdp
