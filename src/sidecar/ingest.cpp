#include "sidecar/ingest.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <limits>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "rtc/media/key_frame_thinning.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/rtp_transport.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "sidecar/descriptors.hpp"
#include "sidecar/encoder_senders.hpp"
#include "sidecar/state.hpp"
#include "sidecar/stream_continuity.hpp"

namespace sidecar {
namespace {

// Oversized datagrams and strangers' datagrams are logged like packets are: the first three,
// then every 1000th.
constexpr std::int64_t kOversizedLogEvery = 1000;
constexpr std::int64_t kForeignLogEvery = 1000;
// The streams' RTP clocks, for continuing timestamps across encoders.
constexpr std::uint32_t kVideoClockRate = 90000;
constexpr std::uint32_t kAudioClockRate = 48000;

struct StreamIngest {
  LoopbackUdpSocket* socket;
  SenderCheck* senderCheck;     // null: the first sender after each encoder start is taken
  const char* name;             // "Video"
  const char* readErrorPrefix;  // "[RTP] Video read error: "
  std::atomic<std::uint64_t>& lastTimestamp;
  std::atomic<std::uint64_t>& packetCount;
  std::atomic<std::uint64_t>& octetCount;
  MediaStream media;
  rtc::media::RetransmissionBuffer* sentPackets;  // nullptr: the stream is not retransmitted
  bool isVideo;
  std::uint32_t clockRate;
  IngestDrops& drops;
};

// What one loop keeps for its whole life besides the receive buffer and the packet record.
struct StreamState {
  explicit StreamState(const StreamIngest& stream)
      : senders(senderFilter(stream.senderCheck)), continuity(stream.clockRate, stream.isVideo) {}

  static EncoderSenderFilter senderFilter(SenderCheck* check) {
    if (check == nullptr) return EncoderSenderFilter(nullptr);
    EncoderSenderFilter::SocketListing listing;
    if (check->Listing()) {
      listing = [check](pid_t pid, std::vector<BoundAddress>& out) { return check->ListSockets(pid, out); };
    }
    EncoderSenderFilter::OwnershipCheck lookup;
    if (check->LooksUpSenders()) {
      lookup = [check](pid_t pid, SenderAddress sender) { return check->OwnedByProcessTree(pid, sender); };
    }
    return EncoderSenderFilter(std::move(listing), std::move(lookup));
  }

  EncoderSenderFilter senders;
  StreamContinuity continuity;
  // Video only: when each packet may leave.
  PacingSchedule pacing;
  std::int64_t count = 0;      // parsed packets, for the log's pace
  std::int64_t oversized = 0;  // datagrams over the buffer or a viewer's path, for their lines' pace
  std::int64_t foreign = 0;    // datagrams from strangers, for their line's pace
  // Video only: which packets belong to key frames, found once for every viewer's thinning.
  rtc::media::Vp8FrameParts frameParts;
};

std::string senderText(SenderAddress sender) {
  in_addr address{htonl(sender.ip)};
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return fmt::format("{}:{}", text, sender.port);
}

void logPacket(const StreamIngest& stream, std::int64_t count, const rtc::rtp::RtpPacket& packet) {
  if (stream.isVideo) {
    if (!ingestLogDue(count, kVideoLogEvery)) return;
    common::Log("[VIDEO] #{} ts={} ({:.3f}s) marker={}", count, packet.timestamp,
                static_cast<double>(packet.timestamp) / 90000.0, packet.marker);
  } else {
    if (!ingestLogDue(count, kAudioLogEvery)) return;
    common::Log("[AUDIO] #{} ts={} ({:.3f}s)", count, packet.timestamp,
                static_cast<double>(packet.timestamp) / 48000.0);
  }
}

// Only the encoder's datagrams reach the viewers: a stranger on this host could otherwise inject
// media, or cost every viewer a sequence number per datagram.
bool fromEncoder(Sidecar& sidecar, const StreamIngest& stream, StreamState& state, SenderAddress sender,
                 common::TimePoint now) {
  switch (state.senders.Classify(sender, sidecar.encoderIdentity->Load(), now)) {
    case EncoderSenderFilter::Verdict::kCurrent:
      return true;
    case EncoderSenderFilter::Verdict::kNewEncoder:
      state.continuity.BeginEncoder();
      common::Log("[RTP] {} sender {} is the new encoder", stream.name, senderText(sender));
      return true;
    case EncoderSenderFilter::Verdict::kForeign:
      stream.drops.foreignSender.fetch_add(1, std::memory_order_relaxed);
      // Once shutdown has ended the encoder's identity, what it still had queued is no news.
      if (ingestLogDue(++state.foreign, kForeignLogEvery) &&
          sidecar.running.load(std::memory_order_acquire)) {
        common::Log("[RTP] {} datagram from {} dropped: not the encoder", stream.name, senderText(sender));
      }
      return false;
  }
  return false;
}

// Each datagram is received into the fan-out's next free slot and parsed there once; the slot
// is only handed on when the packet is to be forwarded, else the next datagram reuses it.
// The sender threads are woken once the socket holds nothing more (or a batch is ready), so
// that a frame the encoder sent in one burst reaches each peer as one batch.
void ingestLoop(Sidecar& sidecar, const StreamIngest& stream) {
  StreamState state(stream);
  const bool batching = sidecar.fanOut.Threads() > 1;
  std::size_t unannounced = 0;  // delivered without waking the senders
  while (sidecar.running.load(std::memory_order_acquire)) {
    if (unannounced > 0 && !stream.socket->HasQueued()) {
      sidecar.fanOut.Wake();
      unannounced = 0;
    }
    PacketSlot& slot = sidecar.fanOut.NextSlot(stream.media);
    rtc::rtp::RtpPacket& packet = slot.packet;
    // With one fan-out thread this loop sends what pacing held back, so it waits for the next
    // datagram only until the first of those is due.
    const common::TimePoint heldUntil = sidecar.fanOut.SendHeld(stream.media);
    auto received = stream.socket->Receive(slot.bytes, heldUntil);
    if (!received) {
      if (sidecar.running.load(std::memory_order_acquire)) {
        common::Log("{}{}", stream.readErrorPrefix, received.error().Text());
      }
      break;
    }
    if (!*received) continue;
    const LoopbackUdpSocket::Datagram& datagram = **received;
    common::TimePoint now = common::Clock::now();
    if (!fromEncoder(sidecar, stream, state, datagram.sender, now)) continue;
    if (datagram.truncated) {
      // A stray oversized datagram must not end the stream; report it sparsely and go on.
      stream.drops.oversized.fetch_add(1, std::memory_order_relaxed);
      if (ingestLogDue(++state.oversized, kOversizedLogEvery)) {
        common::Log("{}message too long", stream.readErrorPrefix);
      }
      continue;
    }
    if (datagram.length > rtc::media::kMaxRtpPacketSize) {
      // Protected, it would not fit a viewer's path. Dropped here once, before the history keeps
      // it, so no viewer is sent it: each sees a gap in the sequence numbers, as for any loss.
      stream.drops.oversized.fetch_add(1, std::memory_order_relaxed);
      if (ingestLogDue(++state.oversized, kOversizedLogEvery)) {
        common::Log("[RTP] {} packet of {} bytes dropped: over the {} a viewer's path takes", stream.name,
                    datagram.length, rtc::media::kMaxRtpPacketSize);
      }
      continue;
    }
    std::span<std::uint8_t> bytes(slot.bytes.data(), datagram.length);
    if (!rtc::rtp::ParseRtp(bytes, packet)) {
      stream.drops.notRtp.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    state.continuity.Apply(bytes, packet, now);
    if (stream.isVideo) packet.framePart = state.frameParts.Classify(packet);
    stream.lastTimestamp.store(packet.timestamp, std::memory_order_relaxed);
    stream.packetCount.fetch_add(1, std::memory_order_relaxed);
    stream.octetCount.fetch_add(packet.payload.size(), std::memory_order_relaxed);
    logPacket(stream, ++state.count, packet);
    // Kept before any viewer is sent it; one it cannot keep is refused by the viewers that asked
    // for retransmission.
    if (stream.sentPackets) (void)stream.sentPackets->Store(packet);
    // Audio is never held: its packets are small and few, and must not wait behind video's.
    if (stream.isVideo) slot.releaseAt = state.pacing.Release(bytes.size(), now);
    const bool wakeSenders = !batching || ++unannounced >= FanOut::kMaxBatch;
    if (wakeSenders) unannounced = 0;
    sidecar.fanOut.Deliver(stream.media, slot, now, wakeSenders);
  }
  sidecar.fanOut.Wake();
}

// A kernel that grants less than asked is worth one line: bursts may then be dropped.
void sizeReceiveBuffer(LoopbackUdpSocket& socket, const char* name) {
  auto granted = socket.SetReceiveBuffer(kIngestReceiveBuffer);
  if (!granted) {
    common::Log("[RTP] {} receive buffer: {}", name, granted.error().Text());
  } else if (*granted < kIngestReceiveBuffer) {
    common::Log("[RTP] {} receive buffer is {} bytes, less than the {} asked for (net.core.rmem_max)", name,
                *granted, kIngestReceiveBuffer);
  }
}

// An ingest socket and one on the next port, which ffmpeg's RTCP for that stream goes to. Ports
// whose neighbour is taken are held until the pair is found, so they are not handed out again.
common::Result<std::pair<std::unique_ptr<LoopbackUdpSocket>, std::unique_ptr<LoopbackUdpSocket>>>
bindIngestPair() {
  constexpr int kAttempts = 64;
  std::vector<std::unique_ptr<LoopbackUdpSocket>> rejected;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto media = LoopbackUdpSocket::Bind();
    if (!media) return common::Fail(media.error());
    const std::uint16_t port = (*media)->Port();
    if (port < std::numeric_limits<std::uint16_t>::max()) {
      if (auto sink = LoopbackUdpSocket::Bind(static_cast<std::uint16_t>(port + 1))) {
        return std::pair(std::move(*media), std::move(*sink));
      }
    }
    rejected.push_back(std::move(*media));
  }
  return common::Fail(fmt::format("no free port with a free next port in {} attempts", kAttempts));
}

}  // namespace

Sidecar::~Sidecar() {
  // Only tests destroy the record. Their report tasks and connections post work to the event
  // loops, which are members destroyed before the peer map, so end the tasks here (Stop itself
  // leaves them to end with the process) and close everything, started or not.
  {
    common::WriterLock lock(peersLock);
    for (auto& [id, peer] : peers) peer->stopSR.Raise();
  }
  Stop();
  // The loops end on the closed sockets.
  if (videoLoop.joinable()) videoLoop.join();
  if (audioLoop.joinable()) audioLoop.join();
}

common::Status Sidecar::StartRTP() {
  auto video = bindIngestPair();
  if (!video) return common::FailWrapped("bind video UDP", video.error());
  std::tie(videoConn, videoRtcpSink) = std::move(*video);
  videoPort = videoConn->Port();
  // Holding video's port+1 also keeps audio off it, where video's RTCP would be forwarded as audio.
  auto audio = bindIngestPair();
  if (!audio) return common::FailWrapped("bind audio UDP", audio.error());
  std::tie(audioConn, audioRtcpSink) = std::move(*audio);
  audioPort = audioConn->Port();
  sizeReceiveBuffer(*videoConn, "Video");
  sizeReceiveBuffer(*audioConn, "Audio");
  if (common::Status checks = openSenderChecks(); !checks) return checks;

  common::Log("[RTP] Video port: {}, Audio port: {}", videoPort, audioPort);
  running.store(true, std::memory_order_release);
  fanOut.Start();
  videoLoop = std::thread([this] { readVideoRTP(); });
  audioLoop = std::thread([this] { readAudioRTP(); });
  return {};
}

void Sidecar::readVideoRTP() {
  ingestLoop(*this, StreamIngest{videoConn.get(), videoSenderCheck.get(), "Video", "[RTP] Video read error: ",
                                 lastVideoRTPTs, videoPktCount, videOctetCount, MediaStream::kVideo,
                                 videoSentPackets.get(), true, kVideoClockRate, metrics.videoDrops});
}

void Sidecar::readAudioRTP() {
  ingestLoop(*this, StreamIngest{audioConn.get(), audioSenderCheck.get(), "Audio",
                                 "[RTP] Audio read error: ", lastAudioRTPTs, audioPktCount, audioOctetCount,
                                 MediaStream::kAudio, nullptr, false, kAudioClockRate, metrics.audioDrops});
}

EncoderIdentity Sidecar::noteEncoderStarted(pid_t pid) { return encoderIdentity->Start(pid); }

common::Status Sidecar::openSenderChecks() {
  auto video = SenderCheck::Open(static_cast<std::uint16_t>(videoPort));
  auto audio = SenderCheck::Open(static_cast<std::uint16_t>(audioPort));
  // Short of descriptors, a check or its listing would be given up for good over a passing
  // shortage: that is a failed start, not a missing feature.
  const auto shortOfDescriptors = [] { return !checkDescriptorReserve(kSenderCheckDescriptors); };
  if (!video || !audio) {
    const common::Error& cause = (video ? audio : video).error();
    if (shortOfDescriptors()) return common::FailWrapped("encoder sender check", cause);
    common::Log(
        "[RTP] Encoder sender check unavailable ({}): the first sender after each encoder start is taken "
        "as the encoder",
        cause.Text());
    return {};
  }
  if (!(*video)->Listing() || !(*audio)->Listing()) {
    const common::Error& cause = ((*video)->Listing() ? (*audio)->Listing() : (*video)->Listing()).error();
    if (shortOfDescriptors()) return common::FailWrapped("encoder socket listing", cause);
    common::Log(
        "[RTP] Encoder socket listing unavailable ({}): each new sender is looked up by sock_diag instead",
        cause.Text());
  }
  videoSenderCheck = std::move(*video);
  audioSenderCheck = std::move(*audio);
  return {};
}

}  // namespace sidecar
