#include "rtc/rtcp/sender_report.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "rtc/rtcp/compound.hpp"
#include "rtc/rtcp/receiver_report.hpp"
#include "rtc/rtcp/source_description.hpp"

namespace rtc::rtcp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The once-a-second report of one stream: a sender report without blocks, then a source
// description with one CNAME chunk.
const Bytes kReportCompound = {
    0x80, 0xc8, 0x00, 0x06,  // V=2 RC=0, PT=200 SR, length 6
    0x11, 0x22, 0x33, 0x44,  // SSRC of sender
    0xe8, 0xa1, 0xb2, 0xc3,  // NTP seconds
    0x80, 0x00, 0x00, 0x00,  // NTP fraction (half a second)
    0x00, 0x01, 0x5f, 0x90,  // RTP timestamp 90000
    0x00, 0x00, 0x03, 0xe8,  // packet count 1000
    0x00, 0x12, 0x4f, 0x80,  // octet count 1200000
    0x81, 0xca, 0x00, 0x05,  // V=2 SC=1, PT=202 SDES, length 5
    0x11, 0x22, 0x33, 0x44,  // chunk SSRC
    0x01, 0x0c, 'v',  'e',   // CNAME, 12 bytes of text
    'x',  'l',  'o',  '-',   //
    's',  't',  'r',  'e',   //
    'a',  'm',  0x00, 0x00,  // end of items, pad to 32 bits
};

SenderReport ExampleSenderReport() {
  SenderReport sr;
  sr.ssrc = 0x11223344;
  sr.ntpTime = {0xe8a1b2c3, 0x80000000};
  sr.rtpTimestamp = 90000;
  sr.packetCount = 1000;
  sr.octetCount = 1200000;
  return sr;
}

TEST(SenderReport, SerialisesTheReportCompoundByteForByte) {
  const std::array<Packet, 2> packets = {ExampleSenderReport(),
                                         SourceDescription::WithCname(0x11223344, "vexlo-stream")};
  std::array<std::uint8_t, 1500> out{};
  const std::size_t n = SerializeCompound(packets, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), kReportCompound);
  EXPECT_EQ(SerializeCompound(packets, std::span(out).first(kReportCompound.size() - 1)), 0u);
}

TEST(SenderReport, ParsesTheReportCompound) {
  std::array<PacketView, 4> views;
  ASSERT_EQ(ParseCompound(kReportCompound, views), 2u);
  std::optional<SenderReport> sr = SenderReport::Parse(views[0]);
  ASSERT_TRUE(sr);
  EXPECT_EQ(sr->ssrc, 0x11223344u);
  EXPECT_EQ(sr->ntpTime, (NtpTime{0xe8a1b2c3, 0x80000000}));
  EXPECT_EQ(sr->rtpTimestamp, 90000u);
  EXPECT_EQ(sr->packetCount, 1000u);
  EXPECT_EQ(sr->octetCount, 1200000u);
  EXPECT_TRUE(sr->Reports().empty());
  EXPECT_FALSE(SourceDescription::Parse(views[0]));

  std::optional<SourceDescription> sdes = SourceDescription::Parse(views[1]);
  ASSERT_TRUE(sdes);
  ASSERT_EQ(sdes->Chunks().size(), 1u);
  EXPECT_EQ(sdes->chunks[0].ssrc, 0x11223344u);
  EXPECT_EQ(sdes->chunks[0].cname, "vexlo-stream");
}

const Bytes kReceiverReport = {
    0x81, 0xc9, 0x00, 0x07,  // V=2 RC=1, PT=201 RR, length 7
    0x0a, 0x0b, 0x0c, 0x0d,  // SSRC of packet sender
    0x11, 0x22, 0x33, 0x44,  // report block: source SSRC
    0x40, 0xff, 0xff, 0xfe,  // fraction lost 64/256, cumulative lost -2
    0x00, 0x01, 0x00, 0x05,  // extended highest sequence: one wrap, 5
    0x00, 0x00, 0x01, 0x2c,  // jitter 300
    0xb2, 0xc3, 0x80, 0x00,  // LSR: middle of the SR's NTP time
    0x00, 0x01, 0x00, 0x00,  // DLSR one second
};

TEST(ReceiverReport, ParsesAndSerialisesAReportBlockWithNegativeLoss) {
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(kReceiverReport, views), 1u);
  std::optional<ReceiverReport> rr = ReceiverReport::Parse(views[0]);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->ssrc, 0x0a0b0c0du);
  ASSERT_EQ(rr->Reports().size(), 1u);
  const ReportBlock& b = rr->reports[0];
  EXPECT_EQ(b.ssrc, 0x11223344u);
  EXPECT_EQ(b.fractionLost, 64);
  EXPECT_EQ(b.cumulativeLost, -2);
  EXPECT_EQ(b.extendedHighestSequence, 0x10005u);
  EXPECT_EQ(b.jitter, 300u);
  EXPECT_EQ(b.lastSenderReport, (NtpTime{0xe8a1b2c3, 0x80000000}).Middle32());
  EXPECT_EQ(b.delaySinceLastSenderReport, 65536u);

  std::array<std::uint8_t, 64> out{};
  const std::size_t n = rr->Write(out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), kReceiverReport);
}

TEST(SenderReport, ReportCountBeyondTheBodyIsRejected) {
  Bytes sr_claiming_a_block(kReportCompound.begin(), kReportCompound.begin() + 28);
  sr_claiming_a_block[0] = 0x81;  // RC=1 without the 24 bytes of a block
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(sr_claiming_a_block, views), 1u);
  EXPECT_FALSE(SenderReport::Parse(views[0]));

  SenderReport with_block = ExampleSenderReport();
  with_block.reports[0].ssrc = 7;
  with_block.reports[0].cumulativeLost = -1;
  with_block.reportCount = 1;
  std::array<std::uint8_t, 64> out{};
  const std::size_t n = with_block.Write(out);
  ASSERT_EQ(n, 52u);
  ASSERT_EQ(ParseCompound(std::span(out).first(n), views), 1u);
  std::optional<SenderReport> back = SenderReport::Parse(views[0]);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->Reports().size(), 1u);
  EXPECT_EQ(back->reports[0], with_block.reports[0]);
}

TEST(SourceDescription, ChunksAreAlignedAndOtherItemsSkipped) {
  const Bytes sdes = {
      0x82, 0xca, 0x00, 0x05,  // V=2 SC=2, PT=202, length 5
      0x00, 0x00, 0x00, 0x01,  // chunk 1 SSRC
      0x06, 0x01, 'x',  0x01,  // TOOL "x", CNAME ...
      0x02, 'a',  'b',  0x00,  // ... "ab", end (already aligned after one null)
      0x00, 0x00, 0x00, 0x02,  // chunk 2 SSRC
      0x00, 0x00, 0x00, 0x00,  // no items
  };
  std::array<PacketView, 1> views;
  ASSERT_EQ(ParseCompound(sdes, views), 1u);
  std::optional<SourceDescription> parsed = SourceDescription::Parse(views[0]);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->Chunks().size(), 2u);
  EXPECT_EQ(parsed->chunks[0].cname, "ab");
  EXPECT_EQ(parsed->chunks[1].ssrc, 2u);
  EXPECT_TRUE(parsed->chunks[1].cname.empty());

  Bytes item_past_end = sdes;
  item_past_end[12] = 0x09;  // CNAME length 9 runs past the packet
  ASSERT_EQ(ParseCompound(item_past_end, views), 1u);
  EXPECT_FALSE(SourceDescription::Parse(views[0]));
}

}  // namespace
}  // namespace rtc::rtcp
