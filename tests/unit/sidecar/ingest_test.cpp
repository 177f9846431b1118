#include "sidecar/ingest.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "fake_peer_connection.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects what a bound track hands to its transport, and when.
class RecordingTransport : public rtc::media::RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    std::lock_guard lock(mu);
    packets.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    sentAt.push_back(common::Clock::now());
  }
  std::vector<Bytes> Packets() {
    std::lock_guard lock(mu);
    return packets;
  }
  std::vector<common::TimePoint> SentAt() {
    std::lock_guard lock(mu);
    return sentAt;
  }
  std::mutex mu;
  std::vector<Bytes> packets;
  std::vector<common::TimePoint> sentAt;
};

Bytes rtpPacket(std::uint16_t seq, std::uint32_t ts, std::size_t payload, std::uint8_t first = 0x80) {
  Bytes b(12 + payload, 0xab);
  const std::uint8_t header[12] = {first,
                                   96,
                                   static_cast<std::uint8_t>(seq >> 8),
                                   static_cast<std::uint8_t>(seq),
                                   static_cast<std::uint8_t>(ts >> 24),
                                   static_cast<std::uint8_t>(ts >> 16),
                                   static_cast<std::uint8_t>(ts >> 8),
                                   static_cast<std::uint8_t>(ts),
                                   0x06,
                                   0xa9,
                                   0xed,
                                   0xc7};
  std::copy(std::begin(header), std::end(header), b.begin());
  return b;
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sidecar.StartRTP());
    sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    // This process plays the encoder: its sockets are the senders ingest accepts.
    sidecar.noteEncoderStarted(::getpid());
  }
  void TearDown() override {
    sidecar.Stop();
    ::close(sender);
  }
  void Send(std::int64_t port, const Bytes& datagram) { SendFrom(sender, port, datagram); }
  void SendFrom(int socket, std::int64_t port, const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Waits until the video packet counter reaches `n` (a sentinel packet sent last marks the end).
  void WaitVideoCount(std::uint64_t n) {
    for (int i = 0; i < 500 && sidecar.videoPktCount.load() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sidecar.videoPktCount.load(), n);
  }
  std::shared_ptr<Peer> AddPeer(const std::string& id, bool active, std::uint32_t ssrc,
                                std::shared_ptr<RecordingTransport> transport) {
    auto peer = std::make_shared<Peer>();
    peer->ID = id;
    peer->PC = rtc::pc::PeerConnectionHandle(std::make_shared<testing::FakePeerConnection>());
    peer->VideoTrack =
        *rtc::media::LocalRtpTrack::Create({"video/VP8", 90000, 0, "", {}}, "video", "vexlo-stream");
    peer->VideoTrack->Bind({ssrc, 100, nullptr, std::move(transport)});
    peer->Active = active;
    common::WriterLock lock(sidecar.peersLock);
    sidecar.insertPeerLocked(peer);
    return peer;
  }

  // Ingest writes to the tracks itself, so a packet that is counted has been forwarded unless
  // pacing holds it, which it does to none before half a second of the stream; the sender threads
  // have their own test.
  Sidecar sidecar{1};
  int sender = -1;
};

// ffmpeg sends each stream's RTCP to the next port: the service holds both, so that RTCP reaches
// neither the other stream nor anyone else's socket on this machine.
TEST_F(IngestTest, HoldsThePortAfterEachIngestPort) {
  EXPECT_NE(sidecar.audioPort, sidecar.videoPort + 1);
  EXPECT_NE(sidecar.videoPort, sidecar.audioPort + 1);
  for (std::int64_t port : {sidecar.videoPort + 1, sidecar.audioPort + 1}) {
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << "port " << port << " is free";
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(probe);
  }
  const std::uint64_t before = sidecar.audioPktCount.load();
  Send(sidecar.videoPort + 1, rtpPacket(1, 1, 20));  // video's RTCP port: never ingested
  Send(sidecar.audioPort, rtpPacket(1, 1, 20));
  for (int i = 0; i < 500 && sidecar.audioPktCount.load() == before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sidecar.audioPktCount.load(), before + 1);
}

TEST_F(IngestTest, CountsOnlyParsedPacketsAndTheirPayloadOctets) {
  constexpr std::size_t kLargestPayload = rtc::media::kMaxRtpPacketSize - 12;
  struct Case {
    Bytes datagram;
    bool counted;
    std::uint64_t payload;
  };
  Bytes padded = rtpPacket(3, 30, 8, 0xa0);  // P set, 8 bytes after the header, last byte 4
  padded.back() = 4;
  Bytes badPadding = rtpPacket(4, 40, 3, 0xa0);
  badPadding.back() = 4;
  Bytes twoCsrcs = rtpPacket(5, 50, 4, 0x82);  // CC 2 needs 20 bytes, has 16
  const Case cases[] = {
      {Bytes(11, 0x80), false, 0},
      {rtpPacket(1, 10, 0), true, 0},
      // Exactly what a viewer's path takes once protected, and one byte more: dropped before any
      // viewer is sent it.
      {rtpPacket(2, 20, kLargestPayload), true, kLargestPayload},
      {rtpPacket(9, 90, kLargestPayload + 1), false, 0},
      {padded, true, 4},
      {badPadding, false, 0},
      {twoCsrcs, false, 0},
      {rtpPacket(6, 60, 1489), false, 0},        // 1501 bytes: dropped, the loop goes on
      {rtpPacket(7, 70, 100, 0x00), true, 100},  // version 0 is not checked
  };
  std::uint64_t packets = 0;
  std::uint64_t octets = 0;
  for (const auto& c : cases) {
    Send(sidecar.videoPort, c.datagram);
    if (c.counted) {
      ++packets;
      octets += c.payload;
    }
  }
  Send(sidecar.videoPort, rtpPacket(8, 0x89abcdef, 10));
  WaitVideoCount(packets + 1);
  EXPECT_EQ(sidecar.videOctetCount.load(), octets + 10);
  EXPECT_EQ(sidecar.lastVideoRTPTs.load(), 0x89abcdefu);
  EXPECT_EQ(sidecar.audioPktCount.load(), 0u);
  EXPECT_EQ(sidecar.metrics.videoDrops.oversized.load(), 2u);
}

TEST_F(IngestTest, FansOutToActivePeersOnlyWithTheirOwnSsrc) {
  auto a = std::make_shared<RecordingTransport>();
  auto b = std::make_shared<RecordingTransport>();
  auto idle = std::make_shared<RecordingTransport>();
  AddPeer("a", true, 0xaaaaaaaa, a);
  AddPeer("b", true, 0xbbbbbbbb, b);
  AddPeer("idle", false, 0xcccccccc, idle);
  for (std::uint16_t seq = 65534; seq != 2; ++seq) Send(sidecar.videoPort, rtpPacket(seq, seq * 3000u, 50));
  WaitVideoCount(4);
  auto pa = a->Packets();
  auto pb = b->Packets();
  ASSERT_EQ(pa.size(), 4u);
  ASSERT_EQ(pb.size(), 4u);
  EXPECT_TRUE(idle->Packets().empty());
  for (std::size_t i = 0; i < 4; ++i) {
    // Same sequence number, timestamp and payload; own SSRC and negotiated payload type.
    EXPECT_TRUE(std::equal(pa[i].begin() + 2, pa[i].begin() + 8, pb[i].begin() + 2));
    EXPECT_TRUE(std::equal(pa[i].begin() + 12, pa[i].end(), pb[i].begin() + 12, pb[i].end()));
    EXPECT_EQ(pa[i][1], 100);
    EXPECT_EQ(Bytes(pa[i].begin() + 8, pa[i].begin() + 12), (Bytes{0xaa, 0xaa, 0xaa, 0xaa}));
    EXPECT_EQ(Bytes(pb[i].begin() + 8, pb[i].begin() + 12), (Bytes{0xbb, 0xbb, 0xbb, 0xbb}));
  }
  EXPECT_EQ(pa[2][2], 0);  // 65534, 65535, 0, 1: the wrap passes unchanged
  EXPECT_EQ(pa[2][3], 0);
}

std::vector<std::uint16_t> sequenceNumbers(const std::vector<Bytes>& packets) {
  std::vector<std::uint16_t> out;
  for (const auto& p : packets) out.push_back(static_cast<std::uint16_t>(p[2] << 8 | p[3]));
  return out;
}

// With one fan-out thread ingest paces video itself: a key-frame-sized burst after half a second
// of a 1.5 Mbit/s stream leaves in chunks, the last some 70 ms after the first (at least the 26
// packets behind the first chunk drained at twice the rate, counting the burst's own bytes), and
// ingest sends the held chunks though no datagram follows to wake it.
TEST_F(IngestTest, APacedBurstLeavesInChunksThoughTheSocketFallsSilent) {
  auto a = std::make_shared<RecordingTransport>();
  AddPeer("a", true, 1, a);
  constexpr std::size_t kPayload = 1188;  // 1200-byte datagrams
  constexpr std::uint16_t kSteady = 96;   // 0.6 s at 1.5 Mbit/s
  constexpr std::uint16_t kBurst = 30;
  std::uint16_t seq = 0;
  for (; seq < kSteady; ++seq) {
    Send(sidecar.videoPort, rtpPacket(seq, 3000u * (seq / 5u), kPayload));
    std::this_thread::sleep_for(std::chrono::microseconds(6400));
  }
  for (; seq < kSteady + kBurst; ++seq) Send(sidecar.videoPort, rtpPacket(seq, 3000u * 20, kPayload));
  for (int i = 0; i < 500 && a->Packets().size() < seq; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::uint16_t> sent = sequenceNumbers(a->Packets());
  ASSERT_EQ(sent.size(), seq) << "held packets never sent";
  for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], i);
  const std::vector<common::TimePoint> at = a->SentAt();
  EXPECT_GE(at.back() - at[kSteady], std::chrono::milliseconds(40)) << "the burst left at once";
}

TEST_F(IngestTest, AReplacedEncoderContinuesTheStreamAndItsLatePacketsAreDropped) {
  auto a = std::make_shared<RecordingTransport>();
  AddPeer("a", true, 1, a);
  for (std::uint16_t seq : {30000, 30001, 30002}) Send(sidecar.videoPort, rtpPacket(seq, seq, 20));
  WaitVideoCount(3);
  // The next encoder sends from a socket of its own.
  int next = ::socket(AF_INET, SOCK_DGRAM, 0);
  sidecar.noteEncoderStarted(::getpid());
  Send(sidecar.videoPort, rtpPacket(30003, 30003, 20));  // the old one, before its successor's first
  SendFrom(next, sidecar.videoPort, rtpPacket(7, 7, 20));
  WaitVideoCount(5);
  Send(sidecar.videoPort, rtpPacket(30004, 30004, 20));  // the old one again: dropped
  SendFrom(next, sidecar.videoPort, rtpPacket(8, 8, 20));
  WaitVideoCount(6);
  EXPECT_EQ(sequenceNumbers(a->Packets()),
            (std::vector<std::uint16_t>{30000, 30001, 30002, 30003, 30004, 30005}));
  ::close(next);
}

TEST_F(IngestTest, DatagramsFromAStrangerAreNeitherCountedNorForwarded) {
  auto a = std::make_shared<RecordingTransport>();
  AddPeer("a", true, 1, a);
  // The encoder is another process: this test's own sockets are strangers to ingest.
  pid_t encoder = ::fork();
  if (encoder == 0) {
    ::pause();
    ::_exit(0);
  }
  sidecar.noteEncoderStarted(encoder);
  // Opened after the fork, so the encoder does not hold it too.
  int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::testing::internal::CaptureStderr();
  for (std::uint16_t seq = 0; seq < 50; ++seq) SendFrom(stranger, sidecar.videoPort, rtpPacket(seq, seq, 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::string log = ::testing::internal::GetCapturedStderr();
  ::kill(encoder, SIGKILL);
  ::waitpid(encoder, nullptr, 0);
  ::close(stranger);
  EXPECT_EQ(sidecar.videoPktCount.load(), 0u);
  EXPECT_TRUE(a->Packets().empty());
  // Paced like packet lines: the first three of the 50.
  std::size_t lines = 0;
  for (std::size_t at = log.find("dropped: not the encoder"); at != std::string::npos;
       at = log.find("dropped: not the encoder", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << log;
}

TEST_F(IngestTest, StopEndsBothLoopsQuietlyAndSweepsThePeers) {
  auto peer = AddPeer("a", true, 1, std::make_shared<RecordingTransport>());
  ::testing::internal::CaptureStderr();
  sidecar.Stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("read error"), std::string::npos) << log;
  EXPECT_FALSE(sidecar.running.load());
  EXPECT_TRUE(sidecar.PeersById().empty());
  EXPECT_FALSE(peer->Active.load());
  EXPECT_TRUE(static_cast<testing::FakePeerConnection&>(*peer->PC).closed.load());
  EXPECT_FALSE(peer->stopSR.Raised());  // the sweep leaves report tasks to end with the process
}

}  // namespace
}  // namespace sidecar
