#include "rtc/sdp/remote_description.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace rtc::sdp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kTwcc =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr std::string_view kMid = "urn:ietf:params:rtp-hdrext:sdes:mid";
constexpr std::string_view kRid = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
constexpr std::string_view kRepairedRid = "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";

std::string HexOf(const std::vector<std::uint8_t>& digest) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (std::uint8_t byte : digest) {
    if (!hex.empty()) hex += ':';
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

common::Result<RemoteDescription> ReadText(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  return ReadAnswer(*parsed);
}

struct ExpectedMedia {
  std::string mid;
  std::string kind;
  std::uint16_t port;
  std::uint8_t payload_type;
  std::string encoding_name;
  std::uint32_t clock_rate;
  std::uint16_t channels;
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;
  std::vector<HeaderExtension> header_extensions;
  std::vector<std::uint32_t> ssrcs;
};

struct ExpectedAnswer {
  std::string fixture;
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;  // sha-256, upper-case hex pairs
  std::vector<std::string> candidates;
  bool end_of_candidates;
  std::vector<ExpectedMedia> media;
};

std::vector<ExpectedAnswer> Fixtures() {
  const HeaderExtension twcc{4, std::string(kTwcc)};
  const HeaderExtension mid{1, std::string(kMid)};
  const HeaderExtension rid{2, std::string(kRid)};
  const HeaderExtension rrid{3, std::string(kRepairedRid)};
  const RtcpFeedback nack{"nack", ""};
  const RtcpFeedback pli{"nack", "pli"};
  const RtcpFeedback tcc{"transport-cc", ""};
  return {
      {"chromium_answer.sdp",
       "glcF",
       "/Zz0UtnJ3UiPu4PjFCZpWGs6",
       "13:C6:70:26:0E:00:EA:A5:B8:9A:8B:03:F6:CA:B8:95:81:B4:DA:81:C0:33:F1:6E:35:9F:AB:EA:0C:1E:B6:A5",
       {"candidate:1399467232 1 udp 2113937151 192.0.2.2 45607 typ host generation 0 network-cost 999",
        "candidate:1287816676 1 udp 2113942271 fd00::2 41295 typ host generation 0 network-cost 999"},
       false,
       {{"0", "video", 45607, 96, "VP8", 90000, 0, "", {tcc, nack, pli}, {twcc, mid, rid, rrid}, {}},
        {"1", "audio", 9, 111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {tcc}, {twcc}, {}}}},
      {"aiortc_answer.sdp",
       "TZz7",
       "hGFRi2azec9jJOpIRi0O4c",
       "AF:B8:79:1C:2E:62:26:8D:8A:22:8B:63:68:F4:28:9F:F9:00:50:9C:FF:EE:E7:FA:5B:57:89:45:26:93:51:46",
       // Both sections carry the same candidate; the transport gets it once.
       {"candidate:16572de626da4e5384a0ce2d0d93678a 1 udp 2130706431 127.0.0.1 45246 typ host"},
       true,
       {{"0", "video", 45246, 96, "VP8", 90000, 0, "", {pli}, {mid}, {2142656849u}},
        {"1", "audio", 45246, 111, "opus", 48000, 2, "", {}, {}, {3960104938u}}}},
      {"firefox_answer.sdp",
       "4e1b9c07",
       "8f3c2a71d6e94b05a1c7e2d9f04b6a38",
       "5B:0E:88:C1:2A:47:9F:D3:06:7E:B4:51:EC:93:2F:A8:10:C6:7D:3B:E5:94:0F:62:A9:1D:85:C7:4E:F0:33:B8",
       {"candidate:0 1 UDP 2122252543 6a7d1d52-1b60-4a3f-a1f4-2f3e6f6b9c10.local 53127 typ host",
        "candidate:1 1 TCP 2105524479 6a7d1d52-1b60-4a3f-a1f4-2f3e6f6b9c10.local 9 typ host tcptype active"},
       true,
       {{"0",
         "video",
         9,
         96,
         "VP8",
         90000,
         0,
         "max-fs=12288;max-fr=60",
         {nack, pli, tcc},
         {mid, twcc},
         {3561029414u}},
        {"1",
         "audio",
         9,
         111,
         "opus",
         48000,
         2,
         "maxplaybackrate=48000;stereo=1;useinbandfec=1",
         {tcc},
         {twcc},
         {1027634859u}}}},
      {"safari_answer.sdp",
       "Kp3x",
       "R7mW2qYz8LcV4nT6bH1sJd9F",
       "A1:4F:3C:92:7B:D0:58:E6:1A:C9:04:B7:6E:25:F8:DB:93:0C:71:AE:45:2D:BF:68:17:E3:9A:C0:5D:84:F2:36",
       {"candidate:2384029283 1 udp 2113937151 8e2b1f06-4c0e-4c1e-9f61-1a2b3c4d5e6f.local 61034 typ host "
        "generation 0 network-cost 999"},
       false,
       {{"0", "video", 61034, 96, "VP8", 90000, 0, "", {tcc, nack, pli}, {mid, rid, rrid, twcc}, {}},
        {"1", "audio", 9, 111, "opus", 48000, 2, "minptime=10;useinbandfec=1", {tcc}, {twcc}, {}}}},
  };
}

void ExpectMedia(const RemoteMedia& media, const ExpectedMedia& expected) {
  EXPECT_EQ(media.mid, expected.mid);
  EXPECT_EQ(media.kind, expected.kind);
  EXPECT_EQ(media.port, expected.port);
  EXPECT_EQ(media.direction, Direction::kRecvOnly);
  ASSERT_EQ(media.codecs.size(), 1u);
  const RemoteCodec& codec = media.codecs[0];
  EXPECT_EQ(codec.payload_type, expected.payload_type);
  EXPECT_EQ(codec.encoding_name, expected.encoding_name);
  EXPECT_EQ(codec.clock_rate, expected.clock_rate);
  EXPECT_EQ(codec.channels, expected.channels);
  EXPECT_EQ(codec.fmtp, expected.fmtp);
  EXPECT_THAT(codec.feedback, ElementsAreArray(expected.feedback));
  EXPECT_THAT(media.header_extensions, ElementsAreArray(expected.header_extensions));
  std::vector<std::uint32_t> ssrcs;
  for (const RemoteSsrc& ssrc : media.ssrcs) ssrcs.push_back(ssrc.ssrc);
  EXPECT_THAT(ssrcs, ElementsAreArray(expected.ssrcs));
}

TEST(ReadAnswer, ReadsEveryFixtureAnswer) {
  for (const ExpectedAnswer& expected : Fixtures()) {
    SCOPED_TRACE(expected.fixture);
    std::string text = testing::ReadFixture(expected.fixture);
    ASSERT_FALSE(text.empty());
    auto answer = ReadText(text);
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->ice_ufrag, expected.ufrag);
    EXPECT_EQ(answer->ice_pwd, expected.pwd);
    ASSERT_EQ(answer->fingerprints.size(), 1u);
    EXPECT_EQ(answer->fingerprints[0].algorithm, "sha-256");
    EXPECT_EQ(HexOf(answer->fingerprints[0].digest), expected.fingerprint);
    EXPECT_EQ(answer->setup, SetupRole::kActive);
    EXPECT_THAT(answer->candidates, ElementsAreArray(expected.candidates));
    EXPECT_EQ(answer->end_of_candidates, expected.end_of_candidates);
    EXPECT_THAT(answer->bundle_mids, ElementsAre("0", "1"));
    ASSERT_EQ(answer->media.size(), expected.media.size());
    for (std::size_t i = 0; i < expected.media.size(); ++i) ExpectMedia(answer->media[i], expected.media[i]);
  }
}

TEST(ReadAnswer, KeepsSsrcCnameAndMsidOfASendingAnswer) {
  auto answer = ReadText(testing::ReadFixture("aiortc_answer.sdp"));
  ASSERT_TRUE(answer) << answer.error().Text();
  const RemoteMedia* video = answer->FindMedia("0");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->ssrcs[0].cname, "5c6a1a02-6037-4a4d-9f77-ad82339d1ed0");
  EXPECT_EQ(video->msid, "29d8f029-30f8-450f-9770-02c8e520d9d5 3370d7ab-2ab5-4e25-9d11-981475e41cd1");
  EXPECT_EQ(answer->FindMedia("2"), nullptr);
}

// A small answer in which each case changes one line.
constexpr std::string_view kAnswer =
    "v=0\r\n"
    "o=- 1 1 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijkl\r\n"
    "a=fingerprint:sha-256 "
    "13:C6:70:26:0E:00:EA:A5:B8:9A:8B:03:F6:CA:B8:95:81:B4:DA:81:C0:33:F1:6E:35:9F:AB:EA:0C:1E:B6:A5\r\n"
    "a=setup:active\r\n"
    "a=recvonly\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtcp-fb:96 nack\r\n";

constexpr std::string_view kFingerprintLine =
    "a=fingerprint:sha-256 "
    "13:C6:70:26:0E:00:EA:A5:B8:9A:8B:03:F6:CA:B8:95:81:B4:DA:81:C0:33:F1:6E:35:9F:AB:EA:0C:1E:B6:A5\r\n";

std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out(text);
  std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

struct Edit {
  std::string from;
  std::string to;
  std::string error;  // empty when the answer must be accepted
};

TEST(ReadAnswer, RefusesAnswersWithoutUsableCredentialsOrWithMalformedMediaAttributes) {
  const std::string no_ufrag = "SetRemoteDescription called with no ice-ufrag";
  const std::string no_pwd = "SetRemoteDescription called with no ice-pwd";
  const std::string no_fp = "SetRemoteDescription called with no fingerprint";
  const std::string bad_fp = "SetRemoteDescription called with an invalid fingerprint";
  const std::string fp = std::string(kFingerprintLine);
  const Edit cases[] = {
      {"a=ice-ufrag:abcd\r\n", "", no_ufrag},
      {"a=ice-ufrag:abcd\r\n", "a=ice-ufrag:\r\n", no_ufrag},
      {"a=ice-pwd:0123456789abcdefghijkl\r\n", "", no_pwd},
      {fp, "", no_fp},
      {fp, "a=fingerprint:sha-256 13:C6:70\r\n", bad_fp},
      {fp, "a=fingerprint:sha-256\r\n", bad_fp},
      {fp, "a=fingerprint:\r\n", bad_fp},
      {fp, "a=fingerprint:sha-256 zz" + fp.substr(24), bad_fp},
      {fp, "a=fingerprint:sha-256 13C:6" + fp.substr(27), bad_fp},
      {fp, fp.substr(0, 117) + ":\r\n", bad_fp},
      {fp, "a=fingerprint:sha-1 " + fp.substr(22), bad_fp},
      {fp, "a=fingerprint:md5 13:C6:70:26:0E:00:EA:A5:B8:9A:8B:03:F6:CA:B8:95\r\n", bad_fp},
      {fp, "a=fingerprint:sha-256 " + fp.substr(22, 95) + " extra\r\n", bad_fp},
      // Accepted forms: upper-case hash name, lower-case hex, an unknown hash function beside a known one.
      {fp, "a=fingerprint:SHA-256 " + fp.substr(22), ""},
      {"13:C6:70", "13:c6:70", ""},
      {fp, "a=fingerprint:x-future 0A:0B\r\n" + fp, ""},
      {"a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8", R"(sdp: invalid value "a=rtpmap:96 VP8")"},
      {"a=rtpmap:96 VP8/90000", "a=rtpmap:x VP8/90000", R"(sdp: invalid value "a=rtpmap:x VP8/90000")"},
      {"a=rtpmap:96 VP8/90000", "a=rtpmap:200 VP8/90000", R"(sdp: invalid value "a=rtpmap:200 VP8/90000")"},
      {"a=rtpmap:96 VP8/90000", "a=rtpmap:96 VP8/fast", R"(sdp: invalid value "a=rtpmap:96 VP8/fast")"},
      {"a=rtcp-fb:96 nack", "a=rtcp-fb:96", R"(sdp: invalid value "a=rtcp-fb:96")"},
      {"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack\r\na=fmtp:z x=1", R"(sdp: invalid value "a=fmtp:z x=1")"},
      {"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack\r\na=extmap:0 urn:x",
       R"(sdp: invalid value "a=extmap:0 urn:x")"},
      {"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack\r\na=extmap:1", R"(sdp: invalid value "a=extmap:1")"},
      {"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack\r\na=ssrc:x cname:y",
       R"(sdp: invalid value "a=ssrc:x cname:y")"},
  };
  for (const Edit& c : cases) {
    SCOPED_TRACE(c.to);
    auto answer = ReadText(Replace(kAnswer, c.from, c.to));
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().Text();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Text(), c.error);
    }
  }
}

std::string Repeated(std::size_t count, const std::function<std::string(std::size_t)>& line) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += line(i);
  return out;
}

// A stranger's description is refused past the bounds that keep reading it small: at each bound
// it is read, one past it refused. A payload type listed again adds no codec, so a long format
// list cannot multiply the rtpmap and wildcard feedback work.
TEST(ReadAnswer, RefusesDescriptionsPastItsBoundsOnSectionsSourcesAndFeedback) {
  const std::string last = "a=rtcp-fb:96 nack\r\n";
  auto section = [](std::size_t i) {
    return "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\na=mid:x" + std::to_string(i) + "\r\n";
  };
  auto source = [](std::size_t i) { return "a=ssrc:" + std::to_string(i + 1) + " cname:c\r\n"; };
  auto feedback = [](std::size_t i) { return "a=rtcp-fb:96 f" + std::to_string(i) + "\r\n"; };
  auto wildcard = [](std::size_t i) { return "a=rtcp-fb:* w" + std::to_string(i) + "\r\n"; };
  const Edit cases[] = {
      {last, last + Repeated(63, section), ""},
      {last, last + Repeated(64, section), "sdp: more than 64 media sections"},
      {last, last + Repeated(32, source), ""},
      {last, last + Repeated(33, source), "sdp: more than 32 ssrcs in one section"},
      {last, last + Repeated(31, feedback), ""},
      {last, Repeated(32, wildcard), ""},
      {last, last + Repeated(16, feedback) + Repeated(16, wildcard),
       "sdp: more than 32 rtcp-fb values for one codec"},
  };
  for (const Edit& c : cases) {
    SCOPED_TRACE(c.to.substr(0, 60));
    auto answer = ReadText(Replace(kAnswer, c.from, c.to));
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().Text();
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().Text(), c.error);
    }
  }

  auto repeated = ReadText(Replace(kAnswer, "SAVPF 96", "SAVPF 96 96 96 97 96") + "a=rtcp-fb:* ccm fir\r\n");
  ASSERT_TRUE(repeated) << repeated.error().Text();
  ASSERT_EQ(repeated->media[0].codecs.size(), 1u);
  EXPECT_THAT(repeated->media[0].codecs[0].feedback,
              ElementsAre(RtcpFeedback{"nack", ""}, RtcpFeedback{"ccm", "fir"}));
}

TEST(ReadAnswer, FallsBackToSessionLevelCredentialsFingerprintAndSetup) {
  std::string text = std::string(kAnswer);
  for (std::string_view line :
       {std::string_view("a=ice-ufrag:abcd\r\n"), std::string_view("a=ice-pwd:0123456789abcdefghijkl\r\n"),
        kFingerprintLine, std::string_view("a=setup:active\r\n")}) {
    text = Replace(text, line, "");
  }
  text = Replace(text, "a=group:BUNDLE 0\r\n",
                 "a=group:BUNDLE 0\r\na=ice-ufrag:sess\r\na=ice-pwd:sessionpasswordsessionpw\r\n"
                 "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
                 "a=setup:passive\r\na=inactive\r\n");
  text = Replace(text, "a=recvonly\r\n", "");
  auto answer = ReadText(text);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ice_ufrag, "sess");
  EXPECT_EQ(answer->ice_pwd, "sessionpasswordsessionpw");
  ASSERT_EQ(answer->fingerprints.size(), 1u);
  EXPECT_EQ(answer->fingerprints[0].algorithm, "sha-1");
  EXPECT_EQ(HexOf(answer->fingerprints[0].digest),
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33");
  EXPECT_EQ(answer->setup, SetupRole::kPassive);
  EXPECT_EQ(answer->media[0].direction, Direction::kInactive);
}

TEST(ReadAnswer, SetupIsAbsentWhenTheAnswerNamesNone) {
  auto answer = ReadText(Replace(kAnswer, "a=setup:active\r\n", ""));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_FALSE(answer->setup);
}

struct MatchCase {
  std::string section;  // m= line and attributes after it
  std::string encoding_name;
  std::uint32_t clock_rate;
  std::uint16_t channels;
  int payload_type;  // -1: no match
  std::vector<RtcpFeedback> feedback;
};

TEST(MatchCodec, TakesTheRemotePayloadTypeOfTheMatchingCodec) {
  const MatchCase cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", "VP8", 90000, 0, 96, {}},
      // An answer may number the codec differently from the offer (RFC 3264 section 6.1).
      {"m=video 9 UDP/TLS/RTP/SAVPF 100 101\r\na=rtpmap:100 H264/90000\r\na=rtpmap:101 vp8/90000\r\n"
       "a=rtcp-fb:101 nack pli\r\na=rtcp-fb:* transport-cc\r\n",
       "VP8",
       90000,
       0,
       101,
       {{"nack", "pli"}, {"transport-cc", ""}}},
      // Feedback entries read alike with or without a trailing blank.
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack\r\n"
       "a=rtcp-fb:96 nack pli\r\na=rtcp-fb:96 transport-cc\r\n",
       "VP8",
       90000,
       0,
       96,
       {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}},
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 nack \r\n"
       "a=rtcp-fb:96 nack pli \r\na=rtcp-fb:96 transport-cc \r\n",
       "VP8",
       90000,
       0,
       96,
       {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc \r\n",
       "opus",
       48000,
       2,
       111,
       {{"transport-cc", ""}}},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 OPUS/48000/2\r\n", "opus", 48000, 2, 111, {}},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000\r\n", "opus", 48000, 2, -1, {}},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n", "PCMU", 8000, 0, 0, {}},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/44100/2\r\n", "opus", 48000, 2, -1, {}},
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:102 H264/90000\r\n", "VP8", 90000, 0, -1, {}},
      // An rtpmap for a format the m= line does not list describes no codec of the section.
      {"m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=rtpmap:96 VP8/90000\r\n", "VP8", 90000, 0, -1, {}},
      // A rejected section accepts nothing.
      {"m=video 0 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", "VP8", 90000, 0, -1, {}},
  };
  const std::string head(kAnswer.substr(0, kAnswer.find("m=video")));
  const std::string credentials =
      "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\n" + std::string(kFingerprintLine);
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.section);
    auto answer = ReadText(head + credentials + c.section);
    ASSERT_TRUE(answer) << answer.error().Text();
    auto codec = MatchCodec(answer->media.at(0), c.encoding_name, c.clock_rate, c.channels);
    if (c.payload_type < 0) {
      ASSERT_FALSE(codec);
      EXPECT_EQ(codec.error().Text(), "unable to start track, codec is not supported by remote");
    } else {
      ASSERT_TRUE(codec) << codec.error().Text();
      EXPECT_EQ(codec->payload_type, c.payload_type);
      EXPECT_THAT(codec->feedback, ElementsAreArray(c.feedback));
    }
  }
}

}  // namespace
}  // namespace rtc::sdp
