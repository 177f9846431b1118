// The interceptors that act on media the viewer sends: NACK, PLI, receiver report, transport-wide
// feedback. Each is driven with a fake clock and its RTCP parsed back.
#include <gtest/gtest.h>

#include <vector>

#include "fake_output.hpp"
#include "rtc/media/header_extension_uris.hpp"
#include "rtc/media/nack_generator.hpp"
#include "rtc/media/pli_generator.hpp"
#include "rtc/media/receiver_report_generator.hpp"
#include "rtc/media/rtp_transport.hpp"
#include "rtc/media/twcc_feedback_generator.hpp"
#include "rtc/rtcp/compound.hpp"

namespace rtc::media {
namespace {

using namespace std::chrono_literals;
using testing::FakeOutput;

const common::TimePoint kStart{50s};
constexpr std::uint32_t kRemoteSsrc = 0x5EED0001;
constexpr std::uint32_t kFeedbackSsrc = 0xFEED0002;

StreamInfo RemoteVideo(std::vector<RtcpFeedback> feedback) {
  StreamInfo stream;
  stream.kind = MediaKind::kVideo;
  stream.ssrc = kRemoteSsrc;
  stream.payloadType = 96;
  stream.codec = RtpCodecCapability{"video/VP8", 90000, 0, "", std::move(feedback)};
  stream.headerExtensions = {{std::string(kTransportWideCcUri), 4}};
  stream.feedbackSsrc = kFeedbackSsrc;
  return stream;
}

// A parsed RTP packet over `storage`, optionally with a transport-wide sequence number (id 4).
rtp::RtpPacket RemotePacket(std::vector<std::uint8_t>& storage, std::uint16_t sequence,
                            std::uint32_t timestamp, std::optional<std::uint16_t> twcc = std::nullopt) {
  storage = {0x80,
             96,
             static_cast<std::uint8_t>(sequence >> 8),
             static_cast<std::uint8_t>(sequence),
             static_cast<std::uint8_t>(timestamp >> 24),
             static_cast<std::uint8_t>(timestamp >> 16),
             static_cast<std::uint8_t>(timestamp >> 8),
             static_cast<std::uint8_t>(timestamp),
             0x5E,
             0xED,
             0x00,
             0x01};
  if (twcc) {
    storage[0] |= 0x10;
    storage.insert(storage.end(), {0xBE, 0xDE, 0x00, 0x01, 0x41, static_cast<std::uint8_t>(*twcc >> 8),
                                   static_cast<std::uint8_t>(*twcc), 0x00});
  }
  storage.insert(storage.end(), {1, 2, 3, 4});
  rtp::RtpPacket packet;
  EXPECT_TRUE(rtp::ParseRtp(storage, packet));
  return packet;
}

rtcp::PacketView Single(const std::vector<std::uint8_t>& bytes) {
  std::array<rtcp::PacketView, 2> views;
  EXPECT_EQ(rtcp::ParseCompound(bytes, views), 1u);
  return views[0];
}

TEST(NackGeneratorTest, ListsGapsEveryIntervalUntilFilled) {
  NackGenerator generator;
  generator.BindRemoteStream(RemoteVideo({{"nack", ""}}), kStart);
  std::vector<std::uint8_t> storage;
  for (std::uint16_t s : {100, 101, 104, 106}) generator.OnRemoteRtp(RemotePacket(storage, s, 0), kStart);

  FakeOutput output;
  ASSERT_EQ(generator.NextDeadline(), kStart + 100ms);
  generator.OnTimer(kStart + 100ms, {}, output);
  ASSERT_EQ(output.rtcp.size(), 1u);
  auto nack = rtcp::GenericNack::Parse(Single(output.rtcp[0]));
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->senderSsrc, kFeedbackSsrc);
  EXPECT_EQ(nack->mediaSsrc, kRemoteSsrc);
  std::vector<std::uint16_t> lost;
  nack->ForEachLost([&](std::uint16_t s) { lost.push_back(s); });
  EXPECT_EQ(lost, (std::vector<std::uint16_t>{102, 103, 105}));

  for (std::uint16_t s : {102, 103, 105}) generator.OnRemoteRtp(RemotePacket(storage, s, 0), kStart);
  generator.OnTimer(kStart + 200ms, {}, output);
  EXPECT_EQ(output.rtcp.size(), 1u);  // nothing missing, nothing sent
}

TEST(NackGeneratorTest, IgnoresStreamsWithoutNackFeedback) {
  NackGenerator generator;
  generator.BindRemoteStream(RemoteVideo({{"transport-cc", ""}}), kStart);
  EXPECT_FALSE(generator.NextDeadline());
}

TEST(PliGeneratorTest, OneAtOnceThenEveryThreeSeconds) {
  PliGenerator generator;
  generator.BindRemoteStream(RemoteVideo({{"nack", ""}}), kStart);  // no "nack pli": idle
  EXPECT_FALSE(generator.NextDeadline());

  generator.BindRemoteStream(RemoteVideo({{"nack", ""}, {"nack", "pli"}}), kStart);
  FakeOutput output;
  ASSERT_EQ(generator.NextDeadline(), kStart);
  generator.OnTimer(kStart, {}, output);
  ASSERT_EQ(output.rtcp.size(), 1u);
  auto pli = rtcp::PictureLossIndication::Parse(Single(output.rtcp[0]));
  ASSERT_TRUE(pli);
  EXPECT_EQ(pli->senderSsrc, kFeedbackSsrc);
  EXPECT_EQ(pli->mediaSsrc, kRemoteSsrc);

  EXPECT_EQ(generator.NextDeadline(), kStart + 3s);
  generator.OnTimer(kStart + 3s, {}, output);
  EXPECT_EQ(output.rtcp.size(), 2u);
  EXPECT_EQ(generator.NextDeadline(), kStart + 6s);
}

TEST(ReceiverReportGeneratorTest, ReportsLossHighestSequenceAndLastSenderReport) {
  ReceiverReportGenerator generator;
  generator.BindRemoteStream(RemoteVideo({}), kStart);
  std::vector<std::uint8_t> storage;
  // 65534, 65535, 1, 2 arrive, 0 is lost; packet n of the run is sent at 20 ms * n in RTP time
  // and arrives exactly that much later than the first: no jitter.
  struct Arrival {
    std::uint16_t sequence;
    int slot;
  };
  for (auto [sequence, slot] : {Arrival{65534, 0}, Arrival{65535, 1}, Arrival{1, 3}, Arrival{2, 4}}) {
    generator.OnRemoteRtp(RemotePacket(storage, sequence, 1800u * slot), kStart + 20ms * slot);
  }
  // The viewer's sender report, NTP 0x11112222.33334444, arrives 250 ms before ours goes out.
  rtcp::SenderReport peerReport;
  peerReport.ssrc = kRemoteSsrc;
  peerReport.ntpTime = rtcp::NtpTime{0x11112222, 0x33334444};
  std::array<std::uint8_t, 28> peerBytes{};
  ASSERT_EQ(peerReport.Write(peerBytes), 28u);
  FakeOutput output;
  generator.OnRemoteRtcp(peerBytes, kStart + 750ms, output);

  generator.OnTimer(kStart + 1s, {}, output);
  ASSERT_EQ(output.rtcp.size(), 1u);
  auto report = rtcp::ReceiverReport::Parse(Single(output.rtcp[0]));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->ssrc, kFeedbackSsrc);
  ASSERT_EQ(report->reportCount, 1);
  const rtcp::ReportBlock& block = report->reports[0];
  EXPECT_EQ(block.ssrc, kRemoteSsrc);
  EXPECT_EQ(block.cumulativeLost, 1);
  EXPECT_EQ(block.fractionLost, 256 / 5);                // 1 of 5 expected
  EXPECT_EQ(block.extendedHighestSequence, 65536u + 2);  // one cycle
  EXPECT_EQ(block.jitter, 0u);
  EXPECT_EQ(block.lastSenderReport, 0x22223333u);
  EXPECT_EQ(block.delaySinceLastSenderReport, 65536u / 4);

  // Nothing new lost in the next interval.
  generator.OnRemoteRtp(RemotePacket(storage, 3, 1800 * 4), kStart + 1100ms);
  generator.OnTimer(kStart + 2s, {}, output);
  auto second = rtcp::ReceiverReport::Parse(Single(output.rtcp[1]));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reports[0].fractionLost, 0);
  EXPECT_EQ(second->reports[0].cumulativeLost, 1);
}

TEST(TwccFeedbackGeneratorTest, ReportsArrivalsInSequenceOrder) {
  TwccFeedbackGenerator generator;
  generator.BindRemoteStream(RemoteVideo({{"transport-cc", ""}}), kStart);
  std::vector<std::uint8_t> storage;
  generator.OnRemoteRtp(RemotePacket(storage, 1, 0, 7), kStart + 1ms);
  generator.OnRemoteRtp(RemotePacket(storage, 3, 0, 9), kStart + 2ms);
  generator.OnRemoteRtp(RemotePacket(storage, 2, 0, 8), kStart + 3ms);   // reordered
  generator.OnRemoteRtp(RemotePacket(storage, 5, 0, 11), kStart + 4ms);  // 10 lost
  generator.OnRemoteRtp(RemotePacket(storage, 6, 0), kStart + 5ms);      // no extension

  FakeOutput output;
  generator.OnTimer(kStart + 100ms, {}, output);
  ASSERT_EQ(output.rtcp.size(), 1u);
  std::array<rtcp::PacketArrival, 16> parsed;
  auto feedback = rtcp::TransportWideFeedback::Parse(Single(output.rtcp[0]), parsed);
  ASSERT_TRUE(feedback);
  EXPECT_EQ(feedback->mediaSsrc, kRemoteSsrc);
  EXPECT_EQ(feedback->baseSequence, 7);
  EXPECT_EQ(feedback->statusCount, 5);
  EXPECT_EQ(feedback->feedbackCount, 0);
  std::vector<std::uint16_t> received;
  for (const auto& a : feedback->received) received.push_back(a.sequence);
  EXPECT_EQ(received, (std::vector<std::uint16_t>{7, 8, 9, 11}));
  // 8 arrived 1 ms after 9: its delta is relative to 7, in 250 us units.
  EXPECT_EQ(feedback->received[1].arrivalUs - feedback->received[0].arrivalUs, 2000);

  generator.OnTimer(kStart + 200ms, {}, output);
  EXPECT_EQ(output.rtcp.size(), 1u);  // nothing arrived since
}

// Every other packet lost and each arriving before the one ahead of it: two-bit status symbols
// and two-byte deltas throughout, more than one datagram takes for a full interval's arrivals.
TEST(TwccFeedbackGeneratorTest, SplitsFeedbackThatWouldNotFitOneDatagram) {
  TwccFeedbackGenerator generator;
  generator.BindRemoteStream(RemoteVideo({{"transport-cc", ""}}), kStart);
  constexpr std::size_t kArrivals = TwccFeedbackGenerator::kMaxPendingArrivals;
  std::vector<std::uint8_t> storage;
  std::vector<std::uint16_t> sent;
  for (std::size_t i = 0; i < kArrivals; ++i) {
    const auto sequence = static_cast<std::uint16_t>(2 * i);
    sent.push_back(sequence);
    generator.OnRemoteRtp(RemotePacket(storage, static_cast<std::uint16_t>(i), 0, sequence),
                          kStart + std::chrono::milliseconds(kArrivals - i));
  }

  FakeOutput output;
  generator.OnTimer(kStart + 1s, {}, output);
  ASSERT_GT(output.rtcp.size(), 1u);
  std::vector<std::uint16_t> reported;
  for (std::size_t i = 0; i < output.rtcp.size(); ++i) {
    EXPECT_LE(output.rtcp[i].size(), kMaxRtcpPacketSize) << "feedback " << i;
    std::array<rtcp::PacketArrival, kArrivals> parsed;
    auto feedback = rtcp::TransportWideFeedback::Parse(Single(output.rtcp[i]), parsed);
    ASSERT_TRUE(feedback) << "feedback " << i;
    EXPECT_EQ(feedback->feedbackCount, i);
    for (const auto& a : feedback->received) reported.push_back(a.sequence);
  }
  EXPECT_EQ(reported, sent);
}

}  // namespace
}  // namespace rtc::media
