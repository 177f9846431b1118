#include "rtc/media/default_interceptors.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fake_output.hpp"
#include "rtc/media/header_extension_uris.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/pli_generator.hpp"
#include "rtc/media/retransmission_responder.hpp"
#include "rtc/media/rtp_sender.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The payload behind a 12-byte header that fills the largest packet a track sends.
constexpr std::size_t kLargestPayload = RetransmissionBuffer::kMaxPayloadSize;

const RtpCodecCapability kVp8{"video/VP8", 90000, 0, "", {}};
const RtpCodecCapability kOpus{"audio/opus", 48000, 2, "", {}};

// The registries exactly as the service configures a peer.
struct ServiceRegistries {
  ServiceRegistries() {
    EXPECT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, kVp8, 96));
    EXPECT_TRUE(codecs.RegisterCodec(MediaKind::kAudio, kOpus, 111));
    interceptors.Add(std::make_shared<PliGeneratorFactory>());
    EXPECT_TRUE(RegisterDefaultInterceptors(codecs, interceptors));
  }
  // The video stream as the answer negotiates it for a sender with this SSRC, retransmitted from
  // sentVideo.
  StreamInfo VideoStream(std::uint32_t ssrc) const {
    StreamInfo video;
    video.sentPackets = sentVideo;
    video.kind = MediaKind::kVideo;
    video.ssrc = ssrc;
    video.payloadType = 96;
    video.codec = codecs.Codecs(MediaKind::kVideo)[0].capability;
    video.headerExtensions = codecs.HeaderExtensions(MediaKind::kVideo);
    return video;
  }

  CodecRegistry codecs;
  InterceptorRegistry interceptors;
  std::shared_ptr<RetransmissionBuffer> sentVideo = std::make_shared<RetransmissionBuffer>();
};

TEST(DefaultInterceptorsTest, FeedbackInEffectPerCodec) {
  ServiceRegistries r;
  ASSERT_EQ(r.codecs.Codecs(MediaKind::kVideo).size(), 1u);
  ASSERT_EQ(r.codecs.Codecs(MediaKind::kAudio).size(), 1u);
  const auto& vp8 = r.codecs.Codecs(MediaKind::kVideo)[0];
  const auto& opus = r.codecs.Codecs(MediaKind::kAudio)[0];
  EXPECT_EQ(vp8.payloadType, 96);
  EXPECT_EQ(vp8.capability.rtcpFeedback,
            (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
  EXPECT_EQ(opus.payloadType, 111);
  EXPECT_EQ(opus.capability.rtcpFeedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
}

TEST(DefaultInterceptorsTest, HeaderExtensionIdsInRegistrationOrderSharedAcrossKinds) {
  ServiceRegistries r;
  EXPECT_EQ(r.codecs.HeaderExtensions(MediaKind::kVideo),
            (std::vector<RtpHeaderExtensionParameters>{{std::string(kSdesMidUri), 1},
                                                       {std::string(kSdesRtpStreamIdUri), 2},
                                                       {std::string(kSdesRepairedRtpStreamIdUri), 3},
                                                       {std::string(kTransportWideCcUri), 4},
                                                       {std::string(kPlayoutDelayUri), 5}}));
  EXPECT_EQ(r.codecs.HeaderExtensions(MediaKind::kAudio),
            (std::vector<RtpHeaderExtensionParameters>{{std::string(kTransportWideCcUri), 4}}));
}

TEST(DefaultInterceptorsTest, ChainOrder) {
  ServiceRegistries r;
  std::vector<std::string> names;
  for (const auto& factory : r.interceptors.Factories()) names.emplace_back(factory->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{"periodic PLI generator", "retransmission responder", "NACK generator",
                                      "receiver report generator", "sender report generator",
                                      "transport-wide feedback generator"}));
  auto chain = r.interceptors.Build();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->Size(), 6u);
}

class CapturingTransport final : public RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    sent.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  }
  std::vector<Bytes> sent;
};

Bytes VideoDatagram(std::uint16_t sequence, std::size_t payloadSize) {
  Bytes d(12 + payloadSize, 0x55);
  d[0] = 0x80, d[1] = 96;
  d[2] = static_cast<std::uint8_t>(sequence >> 8), d[3] = static_cast<std::uint8_t>(sequence);
  d[4] = 0, d[5] = 0, d[6] = 0x10, d[7] = 0;
  d[8] = 1, d[9] = 2, d[10] = 3, d[11] = 4;
  return d;
}

// A connection's video sender driven through the registry's chain: what the peer connection does.
TEST(DefaultInterceptorsTest, VideoSendChainKeepsPacketsForNackAndRefusesOversizedPayloads) {
  ServiceRegistries r;
  auto chain = r.interceptors.Build();
  ASSERT_TRUE(chain);
  const common::TimePoint start{10s};

  const StreamInfo video = r.VideoStream(0xCAFE0001);

  auto track = *LocalRtpTrack::Create(kVp8, "video", "vexlo-stream");
  RtpSender sender(track, video.ssrc);
  auto transport = std::make_shared<CapturingTransport>();
  sender.Bind(video, chain->BindLocalStream(video, start), transport);

  for (std::uint16_t sequence = 500; sequence < 503; ++sequence) {
    Bytes datagram = VideoDatagram(sequence, kLargestPayload);
    rtp::RtpPacket packet;
    ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
    ASSERT_TRUE(r.sentVideo->Store(packet));
    ASSERT_TRUE(track->WriteRtp(packet, start));
  }
  Bytes oversized = VideoDatagram(503, kLargestPayload + 1);
  rtp::RtpPacket packet;
  ASSERT_TRUE(rtp::ParseRtp(oversized, packet));
  EXPECT_FALSE(r.sentVideo->Store(packet));
  EXPECT_FALSE(track->WriteRtp(packet, start));
  ASSERT_EQ(transport->sent.size(), 3u);  // 503 was not sent

  // No interceptor adds a header extension: bytes as received but for SSRC and payload type.
  Bytes expected = VideoDatagram(501, kLargestPayload);
  expected[8] = 0xCA, expected[9] = 0xFE, expected[10] = 0x00, expected[11] = 0x01;
  EXPECT_EQ(transport->sent[1], expected);

  // The viewer NACKs 501 and 503: 501 goes out again byte for byte, 503 was never kept.
  rtcp::GenericNack nack;
  nack.senderSsrc = 1;
  nack.mediaSsrc = video.ssrc;
  const std::uint16_t lost[] = {501, 503};
  nack.AddLost(lost);
  std::array<std::uint8_t, 64> nackBytes{};
  std::size_t nackLength = nack.Write(nackBytes);
  ASSERT_GT(nackLength, 0u);
  testing::FakeOutput output;
  chain->OnRemoteRtcp(std::span(nackBytes).first(nackLength), start + 50ms, output);
  ASSERT_EQ(output.rtp.size(), 1u);
  EXPECT_EQ(output.rtp[0], expected);

  // The stack's sender report counts what reached this connection: 3 packets, 3 * 1204 octets.
  output.rtcp.clear();
  chain->OnTimer(start + 1s, WallClock::time_point{}, output);
  ASSERT_EQ(output.rtcp.size(), 1u);
  const Bytes& report = output.rtcp[0];
  ASSERT_EQ(report.size(), 28u);
  EXPECT_EQ(report[1], 200);
  EXPECT_EQ(Bytes(report.begin() + 20, report.end()), (Bytes{0, 0, 0, 3, 0, 0, 0x0E, 0x1C}));
}

// A NACK for `lost` from the viewer of `mediaSsrc`.
Bytes NackFor(std::uint32_t mediaSsrc, std::span<const std::uint16_t> lost) {
  rtcp::GenericNack nack;
  nack.senderSsrc = 1;
  nack.mediaSsrc = mediaSsrc;
  nack.AddLost(lost);
  Bytes bytes(512);
  bytes.resize(nack.Write(bytes));
  return bytes;
}

TEST(DefaultInterceptorsTest, NackStormsAreAnsweredFromABoundedBudget) {
  ServiceRegistries r;
  auto chain = r.interceptors.Build();
  ASSERT_TRUE(chain);
  const common::TimePoint start{10s};
  const StreamInfo video = r.VideoStream(7);
  auto track = *LocalRtpTrack::Create(kVp8, "video", "vexlo-stream");
  RtpSender sender(track, video.ssrc);
  sender.Bind(video, chain->BindLocalStream(video, start), std::make_shared<CapturingTransport>());
  constexpr std::size_t kPacketSize = 112;
  std::uint16_t next = 0;
  auto send = [&](std::size_t count, common::TimePoint at) {
    for (std::size_t i = 0; i < count; ++i, ++next) {
      Bytes datagram = VideoDatagram(next, kPacketSize - 12);
      rtp::RtpPacket packet;
      ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
      ASSERT_TRUE(r.sentVideo->Store(packet));
      ASSERT_TRUE(track->WriteRtp(packet, at));
    }
  };
  // Every kept packet, newest last.
  auto nackAll = [&] {
    std::vector<std::uint16_t> all;
    for (std::uint16_t sequence = next - RetransmissionBuffer::kCapacity; sequence != next; ++sequence)
      all.push_back(sequence);
    return NackFor(video.ssrc, all);
  };

  // The burst allowance at once; nothing more until first sends earn their share, which then goes
  // to resends; nothing once every kept packet is too old to be played.
  using Responder = RetransmissionResponder;
  struct Step {
    std::chrono::milliseconds at;
    std::size_t sentBefore;
    std::size_t resent;
  };
  const Step steps[] = {
      {0ms, 1024, Responder::kResendBurstBytes / kPacketSize},
      {10ms, 0, 0},
      {50ms, 400, static_cast<std::size_t>(Responder::kResendShare * 400)},
      {1500ms, 0, 0},
  };
  for (const auto& step : steps) {
    send(step.sentBefore, start + step.at);
    testing::FakeOutput output;
    chain->OnRemoteRtcp(nackAll(), start + step.at, output);
    EXPECT_EQ(output.rtp.size(), step.resent) << step.at.count() << " ms";
  }
}

// One connection sending the video track: its chain, sender and what reached its transport.
struct VideoConnection {
  VideoConnection(const ServiceRegistries& r, std::uint32_t ssrc, std::uint8_t payloadType)
      : chain(*r.interceptors.Build()), stream(r.VideoStream(ssrc)) {
    stream.payloadType = payloadType;
    track = *LocalRtpTrack::Create(kVp8, "video", "vexlo-stream", r.sentVideo);
    sender = std::make_unique<RtpSender>(track, ssrc);
    sender->Bind(stream, chain.BindLocalStream(stream, common::TimePoint{}), transport);
  }
  // The packet with `sequence` as it first reached the transport.
  std::optional<Bytes> Sent(std::uint16_t sequence) const {
    for (const Bytes& packet : transport->sent) {
      if ((packet[2] << 8 | packet[3]) == sequence) return packet;
    }
    return std::nullopt;
  }
  std::vector<Bytes> Resent(std::span<const std::uint16_t> lost) {
    testing::FakeOutput output;
    chain.OnRemoteRtcp(NackFor(stream.ssrc, lost), common::TimePoint{}, output);
    return output.rtp;
  }

  InterceptorChain chain;
  StreamInfo stream;
  std::shared_ptr<LocalRtpTrack> track;
  std::unique_ptr<RtpSender> sender;
  std::shared_ptr<CapturingTransport> transport = std::make_shared<CapturingTransport>();
};

// The source keeps each packet once; both viewers are answered from that one copy, each with its
// own SSRC and payload type and otherwise the bytes it was first sent.
TEST(DefaultInterceptorsTest, ViewersAreAnsweredFromTheStreamsOneBufferUnderTheirOwnHeaders) {
  ServiceRegistries r;
  VideoConnection a(r, 0xA0A0A0A0, 96);
  VideoConnection b(r, 0xB0B0B0B0, 100);
  constexpr std::uint16_t kOversized = 1061;
  for (std::uint16_t sequence = 0; sequence < 1100; ++sequence) {
    Bytes datagram = VideoDatagram(sequence, sequence == kOversized ? kLargestPayload + 1 : 200);
    for (std::size_t i = 12; i < datagram.size(); ++i)
      datagram[i] = static_cast<std::uint8_t>(sequence * 7 + i);
    if (sequence % 3 == 0) datagram[1] |= 0x80;  // marker
    rtp::RtpPacket packet;
    ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
    EXPECT_EQ(static_cast<bool>(r.sentVideo->Store(packet)), sequence != kOversized);
    EXPECT_EQ(static_cast<bool>(a.track->WriteRtp(packet)), sequence != kOversized);
    EXPECT_EQ(static_cast<bool>(b.track->WriteRtp(packet)), sequence != kOversized);
  }
  ASSERT_FALSE(a.Sent(kOversized));

  struct Case {
    std::uint16_t sequence;
    bool resent;
    const char* what;
  };
  const Case cases[] = {
      {1099, true, "newest"},
      {76, true, "oldest kept"},
      {75, false, "its slot now holds 1099"},
      {kOversized, false, "too large to keep, never sent"},
      {1100, false, "not sent yet"},
  };
  for (const Case& c : cases) {
    const std::uint16_t lost[] = {c.sequence};
    const auto resentA = a.Resent(lost);
    const auto resentB = b.Resent(lost);
    ASSERT_EQ(resentA.size(), c.resent ? 1u : 0u) << c.sequence << ": " << c.what;
    ASSERT_EQ(resentB.size(), resentA.size()) << c.sequence << ": " << c.what;
    if (!c.resent) continue;
    EXPECT_EQ(resentA[0], a.Sent(c.sequence)) << c.sequence;
    EXPECT_EQ(resentB[0], b.Sent(c.sequence)) << c.sequence;
    EXPECT_EQ(resentA[0][1], c.sequence % 3 == 0 ? 0x80 | 96 : 96);
    EXPECT_EQ(resentB[0][1], c.sequence % 3 == 0 ? 0x80 | 100 : 100);
    EXPECT_EQ(Bytes(resentA[0].begin() + 12, resentA[0].end()),
              Bytes(resentB[0].begin() + 12, resentB[0].end()));
  }
}

// The tracks and chains keep nothing of their own: what the source did not keep is not resent,
// and a payload too large to keep is still refused where retransmission was negotiated.
TEST(DefaultInterceptorsTest, NothingIsResentThatTheSourceDidNotKeep) {
  ServiceRegistries r;
  VideoConnection viewer(r, 5, 96);
  for (std::uint16_t sequence = 0; sequence < 10; ++sequence) {
    Bytes datagram = VideoDatagram(sequence, 100);
    rtp::RtpPacket packet;
    ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
    ASSERT_TRUE(viewer.track->WriteRtp(packet));
  }
  Bytes oversized = VideoDatagram(10, kLargestPayload + 1);
  rtp::RtpPacket packet;
  ASSERT_TRUE(rtp::ParseRtp(oversized, packet));
  EXPECT_FALSE(viewer.track->WriteRtp(packet));
  EXPECT_EQ(viewer.transport->sent.size(), 10u);
  const std::uint16_t lost[] = {0, 5, 9};
  EXPECT_TRUE(viewer.Resent(lost).empty());
}

TEST(DefaultInterceptorsTest, AudioWithoutNackIsNeitherKeptNorRefused) {
  ServiceRegistries r;
  auto chain = r.interceptors.Build();
  ASSERT_TRUE(chain);
  StreamInfo audio;
  audio.kind = MediaKind::kAudio;
  audio.ssrc = 77;
  audio.payloadType = 111;
  audio.codec = r.codecs.Codecs(MediaKind::kAudio)[0].capability;
  auto track = *LocalRtpTrack::Create(kOpus, "audio", "vexlo-stream");
  RtpSender sender(track, audio.ssrc);
  auto transport = std::make_shared<CapturingTransport>();
  sender.Bind(audio, chain->BindLocalStream(audio, common::TimePoint{}), transport);

  Bytes datagram = VideoDatagram(9, kLargestPayload);
  rtp::RtpPacket packet;
  ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
  EXPECT_TRUE(track->WriteRtp(packet));
  EXPECT_EQ(transport->sent.size(), 1u);
}

}  // namespace
}  // namespace rtc::media
