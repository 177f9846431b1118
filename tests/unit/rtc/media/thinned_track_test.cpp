// A video track thinned to key frames, end to end through its connection's sending chain and
// retransmission responder: the viewer is sent whole key frames under consecutive numbers, and
// its NACKs, in those numbers, bring back the stream's packets as it was sent them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_output.hpp"
#include "rtc/media/key_frame_thinning.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/retransmission_responder.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtp/vp8_payload_descriptor.hpp"

namespace rtc::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint32_t kViewerSsrc = 0x5EED;
const common::TimePoint kStart{10s};

class RecordingTransport final : public RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    sent.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
  }
  void NoteHotAddresses(std::uint32_t, common::HotAddresses&) const override {}
  std::vector<Bytes> sent;
};

struct Seen {
  std::uint16_t sequence;
  std::uint16_t pictureId;
  std::uint32_t timestamp;
  std::uint8_t payloadByte;  // names the stream's packet it came from
};

Seen Read(const Bytes& bytes) {
  rtp::RtpPacket packet;
  EXPECT_TRUE(rtp::ParseRtp(bytes, packet));
  auto indices = rtp::ReadVp8Indices(packet.payload);
  return {packet.sequenceNumber, indices ? indices->pictureId.value_or(0) : std::uint16_t{0},
          packet.timestamp, packet.payload.back()};
}

// The source's side: VP8 frames as ffmpeg packetises them, kept in the stream's history and
// classified once, as ingest does.
struct Source {
  void Frame(int packets, bool key) {
    for (int i = 0; i < packets; ++i) {
      Bytes bytes = {0x80,
                     0x60,
                     static_cast<std::uint8_t>(sequence >> 8),
                     static_cast<std::uint8_t>(sequence),
                     static_cast<std::uint8_t>(timestamp >> 24),
                     static_cast<std::uint8_t>(timestamp >> 16),
                     static_cast<std::uint8_t>(timestamp >> 8),
                     static_cast<std::uint8_t>(timestamp),
                     9,
                     9,
                     9,
                     9,
                     static_cast<std::uint8_t>(i == 0 ? 0x90 : 0x80),
                     0x80,
                     static_cast<std::uint8_t>(0x80 | pictureId >> 8),
                     static_cast<std::uint8_t>(pictureId),
                     static_cast<std::uint8_t>(i == 0 && key ? 0x00 : 0x01),
                     static_cast<std::uint8_t>(sequence)};
      datagrams.push_back(std::move(bytes));
      ++sequence;
    }
    ++pictureId;
    timestamp += 3000;
  }

  // Parses, classifies and keeps every datagram, then writes them to the track in batches of
  // three, as the fan-out's sender threads do.
  void WriteAll(LocalRtpTrack& track) {
    std::vector<rtp::RtpPacket> packets(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      ASSERT_TRUE(rtp::ParseRtp(datagrams[i], packets[i]));
      packets[i].framePart = parts.Classify(packets[i]);
      ASSERT_TRUE(kept->Store(packets[i]));
    }
    for (std::size_t start = 0; start < packets.size(); start += 3) {
      std::vector<const rtp::RtpPacket*> batch;
      for (std::size_t i = start; i < std::min(packets.size(), start + 3); ++i) batch.push_back(&packets[i]);
      ASSERT_TRUE(track.WriteRtp(batch, kStart));
    }
    datagrams.clear();
  }

  std::uint16_t sequence = 65530;  // wraps within the test
  std::uint16_t pictureId = 0x7ffe;
  std::uint32_t timestamp = 1000;
  std::vector<Bytes> datagrams;
  Vp8FrameParts parts;
  std::shared_ptr<RetransmissionBuffer> kept = std::make_shared<RetransmissionBuffer>();
};

struct Viewer {
  explicit Viewer(Source& source) {
    track = *LocalRtpTrack::Create(RtpCodecCapability{"video/VP8", 90000, 0, "", {}}, "video", "stream",
                                   source.kept);
    StreamInfo stream;
    stream.ssrc = kViewerSsrc;
    stream.payloadType = 96;
    stream.codec = {"video/VP8", 90000, 0, "", {{"nack", ""}}};
    stream.sentPackets = source.kept;
    stream.thinningShifts = track->Shifts();
    auto hook = responder.BindLocalStream(stream, kStart);
    track->Bind(TrackBinding{
        kViewerSsrc, 96,
        std::make_shared<const LocalStreamChain>(std::vector<std::shared_ptr<LocalStreamHook>>{hook}),
        transport});
  }

  std::vector<Seen> Nack(std::vector<std::uint16_t> lost) {
    rtcp::GenericNack nack;
    nack.senderSsrc = 1;
    nack.mediaSsrc = kViewerSsrc;
    nack.AddLost(lost);
    Bytes bytes(4 + 4 * lost.size() + 16);
    bytes.resize(nack.Write(bytes));
    testing::FakeOutput output;
    responder.OnRemoteRtcp(bytes, kStart + 1ms, output);
    std::vector<Seen> resent;
    for (const auto& packet : output.rtp) resent.push_back(Read(packet));
    return resent;
  }

  RetransmissionResponder responder;
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<LocalRtpTrack> track;
};

TEST(ThinnedTrackTest, KeyFramesOnlyGoOutNumberedOnAndNacksBringThemBack) {
  Source source;
  Viewer viewer(source);
  // Full at first; key frames only asked for before a delta frame; back to full.
  source.Frame(3, true);   // payload bytes of sequence 65530..65532
  source.Frame(2, false);  // 65533..65534
  source.WriteAll(*viewer.track);
  viewer.track->RequestVideoMode(VideoMode::kKeyFrames);
  source.Frame(2, false);  // 65535, 0: skipped, the switch made at its first packet
  source.Frame(3, true);   // 1..3
  source.Frame(2, false);  // 4..5: skipped
  source.Frame(1, false);  // 6: skipped
  source.Frame(2, true);   // 7..8
  source.WriteAll(*viewer.track);
  EXPECT_EQ(viewer.track->CurrentVideoMode(), VideoMode::kKeyFrames);
  viewer.track->RequestVideoMode(VideoMode::kFull);
  source.Frame(2, false);  // 9..10: still skipped, the way back waits for a key frame
  source.Frame(2, true);   // 11..12
  source.Frame(1, false);  // 13
  source.WriteAll(*viewer.track);
  EXPECT_EQ(viewer.track->CurrentVideoMode(), VideoMode::kFull);

  std::vector<std::uint8_t> fromStream;
  std::vector<Seen> sent;
  for (const Bytes& bytes : viewer.transport->sent) sent.push_back(Read(bytes));
  for (const Seen& s : sent) fromStream.push_back(s.payloadByte);
  EXPECT_EQ(fromStream, (std::vector<std::uint8_t>{0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 1, 2, 3, 7, 8, 11, 12, 13}));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, static_cast<std::uint16_t>(sent[i - 1].sequence + 1)) << i;
    const bool sameFrame = sent[i].timestamp == sent[i - 1].timestamp;
    EXPECT_EQ(sent[i].pictureId, (sent[i - 1].pictureId + (sameFrame ? 0 : 1)) & 0x7fff) << i;
  }

  // NACKs name the viewer's numbers, before, within and after the skip runs.
  std::vector<std::uint16_t> lost;
  for (std::size_t i : {1u, 5u, 8u, 10u, 12u}) lost.push_back(sent[i].sequence);
  const auto resent = viewer.Nack(lost);
  ASSERT_EQ(resent.size(), lost.size());
  for (std::size_t n = 0; n < resent.size(); ++n) {
    const Seen& original = sent[std::vector<std::size_t>{1, 5, 8, 10, 12}[n]];
    EXPECT_EQ(resent[n].sequence, original.sequence);
    EXPECT_EQ(resent[n].pictureId, original.pictureId);
    EXPECT_EQ(resent[n].payloadByte, original.payloadByte);
  }
}

}  // namespace
}  // namespace rtc::media
