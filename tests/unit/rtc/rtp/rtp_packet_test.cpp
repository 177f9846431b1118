#include "rtc/rtp/rtp_packet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace rtc::rtp {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct ParseCase {
  std::string name;
  Bytes datagram;
  bool accepted;
  std::size_t headerSize = 0;
  std::size_t payloadSize = 0;
  std::size_t paddingSize = 0;
};

// Fixed header words shared by the cases: sequence 0x1234, timestamp 0x00015f90, SSRC 0xcafebabe.
#define SEQ_TS_SSRC 0x12, 0x34, 0x00, 0x01, 0x5f, 0x90, 0xca, 0xfe, 0xba, 0xbe

std::vector<ParseCase> ParseCases() {
  return {
      {"ElevenBytes", {0x80, 0x60, 0x12, 0x34, 0x00, 0x01, 0x5f, 0x90, 0xca, 0xfe, 0xba}, false},
      {"TwelveBytesNoFlags", {0x80, 0x60, SEQ_TS_SSRC}, true, 12, 0, 0},
      {"VersionZeroAccepted", {0x00, 0x7f, SEQ_TS_SSRC, 0xaa}, true, 12, 1, 0},
      {"TwoCsrcsInSixteenBytes",
       {
           0x82, 0x60, SEQ_TS_SSRC,  // V=2 CC=2
           0x00, 0x00, 0x00, 0x01,   // CSRC 1, CSRC 2 missing
       },
       false},
      {"TwoCsrcsInTwentyBytes",
       {
           0x82, 0x60, SEQ_TS_SSRC,  // V=2 CC=2
           0x00, 0x00, 0x00, 0x01,   // CSRC 1
           0x00, 0x00, 0x00, 0x02,   // CSRC 2
       },
       true,
       20,
       0,
       0},
      {"PaddingFourOfEight",
       {
           0xa0, 0x60, SEQ_TS_SSRC,  // V=2 P
           0x01, 0x02, 0x03, 0x04,   // payload
           0x00, 0x00, 0x00, 0x04,   // padding, count 4
       },
       true,
       12,
       4,
       4},
      {"PaddingCountEqualsBytesAfterHeader",
       {
           0xa0, 0x60, SEQ_TS_SSRC,  // V=2 P
           0x00, 0x00, 0x00, 0x04,   // padding only
       },
       true,
       12,
       0,
       4},
      {"PaddingCountZero", {0xa0, 0x60, SEQ_TS_SSRC, 0x07, 0x00}, true, 12, 2, 0},
      {"PaddingCountTooLarge",
       {
           0xa0, 0x60, SEQ_TS_SSRC,  // V=2 P
           0x00, 0x00, 0x00, 0x05,   // count 5 > 4 bytes after the header
       },
       false},
      {"PaddingWithNothingAfterHeader", {0xa0, 0x60, SEQ_TS_SSRC}, false},
      {"ExtensionHeaderShort",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00,         // profile and half a length
       },
       false},
      {"ExtensionBlockPastEnd",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0x12, 0x34, 0x00, 0x02,   // opaque profile, 2 words
           0x00, 0x00, 0x00, 0x00,   // only one word present
       },
       false},
      {"EmptyOneByteBlock",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00, 0x00,   // one-byte profile, 0 words
           0xaa,                     // payload
       },
       true,
       16,
       1,
       0},
      {"OneByteElementThenPadding",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00, 0x01,   // one-byte profile, 1 word
           0x10, 0xab, 0x00, 0x00,   // id 1 len 1, two padding bytes
           0xaa, 0xbb,               // payload
       },
       true,
       20,
       2,
       0},
      {"OneByteElementEndingAtDatagramEnd",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00, 0x01,   // one-byte profile, 1 word
           0x12, 0xaa, 0xbb, 0xcc,   // id 1 len 3: nothing follows
       },
       false},
      {"OneByteElementFollowedByOneByte",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00, 0x01,   // one-byte profile, 1 word
           0x12, 0xaa, 0xbb, 0xcc,   // id 1 len 3
           0x01,                     // payload
       },
       true,
       20,
       1,
       0},
      {"OneByteTruncatedElement",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00, 0x01,   // one-byte profile, 1 word
           0x10, 0xaa, 0x00, 0x3f,   // id 1 len 1, id 3 len 16 runs far past the end
           0x01, 0x02,               // payload
       },
       false},
      {"IdFifteenEndsHeader",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0xbe, 0xde, 0x00, 0x02,   // one-byte profile, 2 words
           0x10, 0xaa, 0xf0, 0x77,   // id 1 len 1, id 15: header ends after it
           0x88, 0x99, 0xaa, 0xbb,   // payload starts at 0x77
       },
       true,
       19,
       5,
       0},
      {"TwoByteElement",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0x10, 0x00, 0x00, 0x01,   // two-byte profile, 1 word
           0x05, 0x02, 0xaa, 0xbb,   // id 5 len 2
           0x01,                     // payload
       },
       true,
       20,
       1,
       0},
      {"TwoByteElementPastBlockWithinDatagram",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0x10, 0x00, 0x00, 0x01,   // two-byte profile, 1 word
           0x01, 0x04, 0xaa, 0xbb,   // id 1 len 4: two data bytes in the block
           0xcc, 0xdd, 0xee,         // two more data bytes, then the payload
       },
       true,
       22,
       1,
       0},
      {"TwoByteLengthByteAtDatagramEnd",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0x10, 0x00, 0x00, 0x01,   // two-byte profile, 1 word
           0x00, 0x00, 0x00, 0x05,   // padding, then id 5 with no length byte
       },
       false},
      {"ProfileOneThousandOneIsOpaque",
       {
           0x90, 0x60, SEQ_TS_SSRC,  // V=2 X
           0x10, 0x01, 0x00, 0x01,   // appbits 1: not read as elements
           0x00, 0x00, 0x00, 0x05,   // opaque data
       },
       true,
       20,
       0,
       0},
      {"ExtensionAndPadding",
       {
           0xb0, 0x60, SEQ_TS_SSRC,  // V=2 P X
           0xbe, 0xde, 0x00, 0x01,   // one-byte profile, 1 word
           0x20, 0x01, 0x00, 0x00,   // id 2 len 1, padding
           0xaa, 0x00, 0x02,         // payload, 2 padding bytes
       },
       true,
       20,
       1,
       2},
  };
}

class RtpParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RtpParseTable, AcceptsOrRejects) {
  const ParseCase& c = GetParam();
  RtpPacket p;
  ASSERT_EQ(ParseRtp(c.datagram, p), c.accepted);
  if (!c.accepted) return;
  EXPECT_EQ(p.headerSize, c.headerSize);
  EXPECT_EQ(p.payload.size(), c.payloadSize);
  EXPECT_EQ(p.paddingSize, c.paddingSize);
  EXPECT_EQ(p.payload.data(), c.datagram.data() + c.headerSize);
  EXPECT_EQ(p.raw.size(), c.datagram.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, RtpParseTable, ::testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return info.param.name; });

// A VP8-like packet with one CSRC, a one-byte extension holding two elements and padding.
const Bytes kFullPacket = {
    0xb1, 0xe0, 0xff, 0xfe,  // V=2 P X CC=1, M, PT=96, seq 65534
    0x00, 0x01, 0x5f, 0x90,  // timestamp 90000
    0x11, 0x22, 0x33, 0x44,  // SSRC
    0xde, 0xad, 0xbe, 0xef,  // CSRC
    0xbe, 0xde, 0x00, 0x02,  // one-byte profile, 2 words
    0x10, 0x7f, 0x00, 0x32,  // id 1 len 1 = 7f, padding, id 3 len 3 ...
    0xaa, 0xbb, 0xcc, 0x00,  // ... = aa bb cc, padding
    0x90, 0x01, 0x02, 0x03,  // payload
    0x00, 0x00, 0x00, 0x03,  // payload byte 0, then 3 padding bytes
};

TEST(RtpPacket, ParsesEveryHeaderField) {
  RtpPacket p;
  ASSERT_TRUE(ParseRtp(kFullPacket, p));
  EXPECT_EQ(p.version, 2);
  EXPECT_TRUE(p.padding);
  EXPECT_TRUE(p.extension);
  EXPECT_TRUE(p.marker);
  EXPECT_EQ(p.payloadType, 96);
  EXPECT_EQ(p.sequenceNumber, 65534);
  EXPECT_EQ(p.timestamp, 90000u);
  EXPECT_EQ(p.ssrc, 0x11223344u);
  ASSERT_EQ(p.csrcCount, 1);
  EXPECT_EQ(p.csrc[0], 0xdeadbeefu);
  EXPECT_EQ(p.extensionProfile, kOneByteExtensionProfile);
  EXPECT_EQ(p.headerSize, 28u);
  EXPECT_EQ(p.paddingSize, 3);
  EXPECT_EQ(p.payload.size(), 5u);
  EXPECT_EQ(p.payload[0], 0x90);

  std::vector<std::pair<int, Bytes>> elements;
  for (const ExtensionElement& e : p.Extensions())
    elements.emplace_back(e.id, Bytes(e.data.begin(), e.data.end()));
  const std::vector<std::pair<int, Bytes>> expected = {{1, {0x7f}}, {3, {0xaa, 0xbb, 0xcc}}};
  EXPECT_EQ(elements, expected);
  ASSERT_TRUE(p.FindExtension(3).has_value());
  EXPECT_EQ(p.FindExtension(3)->size(), 3u);
  EXPECT_FALSE(p.FindExtension(2).has_value());
}

TEST(RtpPacket, ExtensionsOfTwoByteIdFifteenAndOpaqueForms) {
  const Bytes two_byte = {
      0x90, 0x60, SEQ_TS_SSRC,        // V=2 X
      0x10, 0x00, 0x00,        0x02,  // two-byte profile, 2 words
      0x0f, 0x00, 0x00,        0x21,  // id 15 len 0 (an ordinary id here), padding, id 33 ...
      0x03, 0x01, 0x02,        0x03,  // ... len 3 = 01 02 03
      0xaa,                           // payload
  };
  const Bytes id_fifteen = {
      0x90, 0x60, SEQ_TS_SSRC,        // V=2 X
      0xbe, 0xde, 0x00,        0x01,  // one-byte profile, 1 word
      0x40, 0x09, 0xf0,        0x10,  // id 4 len 1 = 09, id 15 ends the list; 0x10 is payload
  };
  const Bytes opaque = {
      0x90, 0x60, SEQ_TS_SSRC,        // V=2 X
      0xab, 0xcd, 0x00,        0x01,  // other profile, 1 word
      0x01, 0x02, 0x03,        0x04,  // opaque data
  };
  auto ids_and_sizes = [](const Bytes& datagram) {
    RtpPacket p;
    EXPECT_TRUE(ParseRtp(datagram, p));
    std::vector<std::pair<int, std::size_t>> out;
    for (const ExtensionElement& e : p.Extensions()) out.emplace_back(e.id, e.data.size());
    return out;
  };
  EXPECT_EQ(ids_and_sizes(two_byte), (std::vector<std::pair<int, std::size_t>>{{15, 0}, {33, 3}}));
  EXPECT_EQ(ids_and_sizes(id_fifteen), (std::vector<std::pair<int, std::size_t>>{{4, 1}}));
  EXPECT_EQ(ids_and_sizes(opaque), (std::vector<std::pair<int, std::size_t>>{{0, 4}}));
  EXPECT_TRUE(ids_and_sizes({0x80, 0x60, SEQ_TS_SSRC}).empty());
}

TEST(RtpPacket, RecordReusedAcrossParsesCarriesNothingOver) {
  RtpPacket p;
  ASSERT_TRUE(ParseRtp(kFullPacket, p));
  const Bytes plain = {0x80, 0x08, SEQ_TS_SSRC, 0x01};
  ASSERT_TRUE(ParseRtp(plain, p));
  EXPECT_FALSE(p.extension);
  EXPECT_FALSE(p.padding);
  EXPECT_EQ(p.paddingSize, 0);
  EXPECT_EQ(p.extensionProfile, 0);
  EXPECT_EQ(p.Extensions().begin(), std::default_sentinel);
  EXPECT_EQ(p.headerSize, 12u);
  EXPECT_EQ(p.payload.size(), 1u);
}

TEST(RtpPacket, WriteRewrittenReplacesSsrcAndPayloadTypeKeepingTheRest) {
  RtpPacket p;
  ASSERT_TRUE(ParseRtp(kFullPacket, p));
  std::array<std::uint8_t, 1500> out{};
  const std::size_t n = WriteRewritten(p, 0x01020304, 102, out);
  ASSERT_EQ(n, kFullPacket.size());
  Bytes expected = kFullPacket;
  expected[1] = 0x80 | 102;  // marker kept
  expected[8] = 0x01;
  expected[9] = 0x02;
  expected[10] = 0x03;
  expected[11] = 0x04;
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
  // The record itself is untouched, so every peer gets the same input.
  EXPECT_EQ(p.ssrc, 0x11223344u);
  EXPECT_EQ(p.raw[1], 0xe0);

  const Bytes unmarked = {0x80, 0x6f, SEQ_TS_SSRC};
  ASSERT_TRUE(ParseRtp(unmarked, p));
  ASSERT_EQ(WriteRewritten(p, 1, 0xff, out), 12u);
  EXPECT_EQ(out[1], 0x7f);  // no marker, payload type limited to 7 bits

  std::array<std::uint8_t, 11> small{};
  EXPECT_EQ(WriteRewritten(p, 1, 96, small), 0u);
}

TEST(RtpPacket, SerializeRebuildsTheParsedPacket) {
  RtpPacket p;
  ASSERT_TRUE(ParseRtp(kFullPacket, p));
  std::array<std::uint8_t, 1500> out{};
  const std::size_t n = SerializeRtp(p, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), kFullPacket);
  std::array<std::uint8_t, 35> short_by_one{};
  EXPECT_EQ(SerializeRtp(p, short_by_one), 0u);
}

TEST(RtpPacket, SerializePadsExtensionDataToWholeWords) {
  const std::array<std::uint8_t, 2> ext = {0x10, 0x55};  // id 1 len 1
  const std::array<std::uint8_t, 1> payload = {0x99};
  RtpPacket p;
  p.version = 2;
  p.extension = true;
  p.payloadType = 111;
  p.sequenceNumber = 7;
  p.timestamp = 960;
  p.ssrc = 0xabcdef01;
  p.extensionProfile = kOneByteExtensionProfile;
  p.extensionData = ext;
  p.payload = payload;
  std::array<std::uint8_t, 64> out{};
  const std::size_t n = SerializeRtp(p, out);
  const Bytes expected = {
      0x90, 0x6f, 0x00, 0x07,  // V=2 X, PT 111, seq 7
      0x00, 0x00, 0x03, 0xc0,  // timestamp 960
      0xab, 0xcd, 0xef, 0x01,  // SSRC
      0xbe, 0xde, 0x00, 0x01,  // one-byte profile, 1 word
      0x10, 0x55, 0x00, 0x00,  // element, zero fill
      0x99,                    // payload
  };
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), expected);
  RtpPacket back;
  ASSERT_TRUE(ParseRtp(std::span(out).first(n), back));
  ASSERT_TRUE(back.FindExtension(1).has_value());
  EXPECT_EQ((*back.FindExtension(1))[0], 0x55);
}

}  // namespace
}  // namespace rtc::rtp
