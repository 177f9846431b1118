#include "rtc/media/local_rtp_track.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtc/media/header_extension_uris.hpp"
#include "rtc/media/rtp_sender.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

class RecordingTransport final : public RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    EXPECT_GE(buffer.size(), length + kSrtpTrailerRoom);
    sent.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    // The transport protects in place: scribble over the buffer as SRTP would.
    std::fill(buffer.begin(), buffer.end(), 0xEE);
  }
  void NoteHotAddresses(std::uint32_t, common::HotAddresses& noted) const override {
    ++notes;
    noted.Add(this);
    noted.Add(sent.data());
  }
  std::vector<Bytes> sent;
  mutable int notes = 0;
};

class FailingHook final : public LocalStreamHook {
 public:
  explicit FailingHook(std::string text) : text_(std::move(text)) {}
  common::Status OnRtp(const OutgoingRtp&, common::TimePoint) override { return common::Fail(text_); }

 private:
  std::string text_;
};

class FailingOnSequenceHook final : public LocalStreamHook {
 public:
  explicit FailingOnSequenceHook(std::uint16_t sequence) : sequence_(sequence) {}
  common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint) override {
    if (packet.sequenceNumber == sequence_) return common::Fail("refused");
    return {};
  }

 private:
  std::uint16_t sequence_;
};

const Bytes kDatagram = {
    0x90, 0x60, 0x12, 0x34,  // V=2 X=1, PT=96, sequence 0x1234
    0x00, 0x01, 0x00, 0x00,  // timestamp 0x10000
    0xAA, 0xBB, 0xCC, 0xDD,  // SSRC of the encoder
    0xBE, 0xDE, 0x00, 0x01,  // one-byte extension block, 1 word
    0x10, 0x7F, 0x00, 0x00,  // id 1, one byte of data, padding
    0x01, 0x02, 0x03, 0x04,  // payload
    0x05,
};

rtp::RtpPacket Parse(const Bytes& datagram) {
  rtp::RtpPacket packet;
  EXPECT_TRUE(rtp::ParseRtp(datagram, packet));
  return packet;
}

StreamInfo Negotiated(std::uint8_t payloadType) {
  StreamInfo stream;
  stream.payloadType = payloadType;
  stream.codec = RtpCodecCapability{"video/VP8", 90000, 0, "", {}};
  return stream;
}

std::shared_ptr<LocalRtpTrack> VideoTrack() {
  return *LocalRtpTrack::Create(RtpCodecCapability{"video/VP8", 90000, 0, "", {}}, "video", "vexlo-stream");
}

TEST(LocalRtpTrackTest, UnboundWriteSucceedsAndSendsNothing) {
  auto track = VideoTrack();
  EXPECT_TRUE(track->WriteRtp(Parse(kDatagram)));
  EXPECT_EQ(track->BindingCount(), 0u);
}

TEST(LocalRtpTrackTest, EachBindingGetsTheSamePacketUnderItsOwnSsrcAndPayloadType) {
  auto track = VideoTrack();
  auto first = std::make_shared<RecordingTransport>();
  auto second = std::make_shared<RecordingTransport>();
  RtpSender senderA(track, 0x01020304);
  RtpSender senderB(track, 0x0A0B0C0D);
  senderA.Bind(Negotiated(96), nullptr, first);
  senderB.Bind(Negotiated(100), nullptr, second);

  const Bytes datagram = kDatagram;
  rtp::RtpPacket packet = Parse(datagram);
  const rtp::RtpPacket before = packet;
  ASSERT_TRUE(track->WriteRtp(packet));

  Bytes expectedA = kDatagram;
  expectedA[1] = 0x60;  // PT 96, marker clear
  expectedA[8] = 0x01, expectedA[9] = 0x02, expectedA[10] = 0x03, expectedA[11] = 0x04;
  Bytes expectedB = kDatagram;
  expectedB[1] = 100;
  expectedB[8] = 0x0A, expectedB[9] = 0x0B, expectedB[10] = 0x0C, expectedB[11] = 0x0D;
  ASSERT_EQ(first->sent.size(), 1u);
  ASSERT_EQ(second->sent.size(), 1u);
  EXPECT_EQ(first->sent[0], expectedA);
  EXPECT_EQ(second->sent[0], expectedB);

  // The caller's packet and its bytes are untouched.
  EXPECT_EQ(datagram, kDatagram);
  EXPECT_EQ(packet.ssrc, before.ssrc);
  EXPECT_EQ(packet.payloadType, before.payloadType);
  EXPECT_EQ(packet.payload.data(), before.payload.data());
}

// Each viewer that negotiated the playout delay gets it under its own id with the value of its own
// round trip; a packet with no room for it goes as it came.
TEST(LocalRtpTrackTest, PlayoutDelayGoesToTheViewersThatNegotiatedIt) {
  using namespace std::chrono_literals;
  auto track = VideoTrack();
  auto far = std::make_shared<RoundTripEstimate>();
  far->Note(200ms);
  auto unmeasured = std::make_shared<RoundTripEstimate>();
  struct Viewer {
    std::optional<std::uint8_t> id;
    std::shared_ptr<RoundTripEstimate> roundTrip;
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::unique_ptr<RtpSender> sender = nullptr;
  };
  Viewer viewers[] = {{std::nullopt, far}, {7, far}, {3, unmeasured}, {5, nullptr}};
  std::uint32_t ssrc = 1;
  for (Viewer& v : viewers) {
    StreamInfo stream = Negotiated(96);
    if (v.id) stream.headerExtensions.push_back({std::string(kPlayoutDelayUri), *v.id});
    stream.roundTrip = v.roundTrip;
    v.sender = std::make_unique<RtpSender>(track, ssrc++);
    v.sender->Bind(stream, nullptr, v.transport);
  }

  Bytes largest(kMaxRtpPacketSize, 0x42);
  std::copy_n(kDatagram.begin(), 4, largest.begin());
  largest[0] = 0x80;  // no extension
  const Bytes plain = {0x80, 0x60, 0x12, 0x35, 0x00, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x09, 0x08};
  const std::vector<Bytes> datagrams = {kDatagram, plain, largest};
  // What the element adds to each: a word in kDatagram's block, a block of two words, nothing.
  const std::size_t growth[] = {4, 8, 0};
  for (const Bytes& datagram : datagrams) ASSERT_TRUE(track->WriteRtp(Parse(datagram)));

  for (const Viewer& v : viewers) {
    ASSERT_EQ(v.transport->sent.size(), datagrams.size());
    const bool told = v.id && v.roundTrip;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const rtp::RtpPacket source = Parse(datagrams[i]);
      const rtp::RtpPacket sent = Parse(v.transport->sent[i]);
      EXPECT_EQ(Bytes(sent.payload.begin(), sent.payload.end()),
                Bytes(source.payload.begin(), source.payload.end()));
      const bool fits = growth[i] > 0;
      EXPECT_EQ(v.transport->sent[i].size(), datagrams[i].size() + (told ? growth[i] : 0)) << i;
      if (source.extension) {
        EXPECT_EQ(sent.FindExtension(1)->size(), 1u) << "the source's element stays";
      }
      const auto delay = v.id ? sent.FindExtension(*v.id) : std::nullopt;
      if (!told || !fits) {
        EXPECT_FALSE(delay.has_value()) << i;
        continue;
      }
      ASSERT_TRUE(delay.has_value()) << i;
      const PlayoutDelayData expected = v.roundTrip->PlayoutDelay();
      EXPECT_EQ(Bytes(delay->begin(), delay->end()), Bytes(expected.begin(), expected.end()));
    }
  }
}

TEST(LocalRtpTrackTest, MarkerBitSurvivesThePayloadTypeRewrite) {
  auto track = VideoTrack();
  auto transport = std::make_shared<RecordingTransport>();
  RtpSender sender(track, 7);
  sender.Bind(Negotiated(98), nullptr, transport);
  Bytes datagram = kDatagram;
  datagram[1] = 0x80 | 96;
  ASSERT_TRUE(track->WriteRtp(Parse(datagram)));
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0][1], 0x80 | 98);
}

TEST(LocalRtpTrackTest, FailingBindingsAreCombinedAndDoNotStopTheOthers) {
  auto track = VideoTrack();
  auto healthy = std::make_shared<RecordingTransport>();
  auto dropped = std::make_shared<RecordingTransport>();
  auto failingChain = [](std::string text) {
    return std::make_shared<const LocalStreamChain>(
        std::vector<std::shared_ptr<LocalStreamHook>>{std::make_shared<FailingHook>(std::move(text))});
  };
  track->Bind(TrackBinding{1, 96, failingChain("first broke"), dropped});
  track->Bind(TrackBinding{2, 96, nullptr, healthy});
  track->Bind(TrackBinding{3, 96, failingChain("third broke"), dropped});

  auto status = track->WriteRtp(Parse(kDatagram));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "first broke\nthird broke");
  EXPECT_EQ(healthy->sent.size(), 1u);
  EXPECT_TRUE(dropped->sent.empty());
}

TEST(LocalRtpTrackTest, SeveralPacketsReachEachBindingInOrderAndOneRefusedKeepsTheRest) {
  auto track = VideoTrack();
  auto refusing = std::make_shared<RecordingTransport>();
  auto healthy = std::make_shared<RecordingTransport>();
  track->Bind(TrackBinding{
      1, 96,
      std::make_shared<const LocalStreamChain>(
          std::vector<std::shared_ptr<LocalStreamHook>>{std::make_shared<FailingOnSequenceHook>(0x1235)}),
      refusing});
  track->Bind(TrackBinding{2, 97, nullptr, healthy});

  std::vector<Bytes> datagrams(3, kDatagram);
  std::vector<rtp::RtpPacket> packets;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    datagrams[i][3] = static_cast<std::uint8_t>(0x34 + i);
    packets.push_back(Parse(datagrams[i]));
  }
  const rtp::RtpPacket* const batch[] = {&packets[0], &packets[1], &packets[2]};
  auto status = track->WriteRtp(batch, common::Clock::now());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "refused");

  auto sequences = [](const RecordingTransport& transport) {
    std::vector<int> seen;
    for (const Bytes& sent : transport.sent) seen.push_back(sent[2] << 8 | sent[3]);
    return seen;
  };
  EXPECT_EQ(sequences(*refusing), (std::vector<int>{0x1234, 0x1236}));
  EXPECT_EQ(sequences(*healthy), (std::vector<int>{0x1234, 0x1235, 0x1236}));
  for (const Bytes& sent : healthy->sent) EXPECT_EQ(sent[1], 97);
}

TEST(LocalRtpTrackTest, UnbindStopsSendingAndSenderReportsItsSsrc) {
  auto track = VideoTrack();
  auto transport = std::make_shared<RecordingTransport>();
  auto sender = RtpSender::Create(track);
  EXPECT_EQ(sender->Track(), track);
  auto parameters = sender->GetParameters();
  ASSERT_EQ(parameters.encodings.size(), 1u);
  EXPECT_EQ(parameters.encodings[0].ssrc, sender->Ssrc());

  sender->Bind(Negotiated(96), nullptr, transport);
  ASSERT_TRUE(track->WriteRtp(Parse(kDatagram)));
  sender->Unbind();
  ASSERT_TRUE(track->WriteRtp(Parse(kDatagram)));
  EXPECT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(track->BindingCount(), 0u);

  sender->Bind(Negotiated(96), nullptr, transport);
  sender.reset();  // a destroyed sender leaves no binding behind
  EXPECT_EQ(track->BindingCount(), 0u);
}

// A write notes what its send read, again every so often as the path or keys may change, and a
// caller prefetches it; once the binding and its transport are gone that must stay harmless
// (AddressSanitizer would see a read through a freed address).
TEST(LocalRtpTrackTest, NotedAddressesAreRefreshedAndPrefetchingThemOnceFreedIsHarmless) {
  auto track = VideoTrack();
  auto transport = std::make_shared<RecordingTransport>();
  auto sender = RtpSender::Create(track);
  sender->Bind(Negotiated(96), nullptr, transport);
  const auto packet = Parse(kDatagram);
  ASSERT_TRUE(track->WriteRtp(packet));
  EXPECT_EQ(transport->notes, 1);
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(track->WriteRtp(packet));
  EXPECT_EQ(transport->notes, 3);
  EXPECT_EQ(transport->sent.size(), 33u);

  sender.reset();
  transport.reset();
  track->PrefetchState();
  track->PrefetchBindings();
  EXPECT_TRUE(track->WriteRtp(packet));
}

TEST(LocalRtpTrackTest, KindComesFromTheMimeType) {
  EXPECT_EQ((*LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "s"))->Kind(),
            MediaKind::kAudio);
  EXPECT_EQ((*LocalRtpTrack::Create({"Video/VP8", 90000, 0, "", {}}, "video", "s"))->Kind(),
            MediaKind::kVideo);
  EXPECT_FALSE(LocalRtpTrack::Create({"text/plain", 1000, 0, "", {}}, "t", "s"));
}

}  // namespace
}  // namespace rtc::media
