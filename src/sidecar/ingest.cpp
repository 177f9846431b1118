#include "sidecar/ingest.hpp"

#include <array>
#include <shared_mutex>
#include <thread>

#include "common/log.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/rtp/sequence_number.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

// The largest datagram a stream accepts; anything longer is reported and dropped.
constexpr std::size_t kReceiveBufferSize = 1500;
// Oversized datagrams are logged like packets are: the first three, then every 1000th.
constexpr std::int64_t kOversizedLogEvery = 1000;

struct StreamIngest {
  LoopbackUdpSocket* socket;
  const char* readErrorPrefix;  // "[RTP] Video read error: "
  std::atomic<std::uint64_t>& lastTimestamp;
  std::atomic<std::uint64_t>& packetCount;
  std::atomic<std::uint64_t>& octetCount;
  std::shared_ptr<rtc::media::LocalRtpTrack> Peer::*track;
  bool isVideo;
};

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

void fanOut(Sidecar& sidecar, const StreamIngest& stream, const rtc::rtp::RtpPacket& packet) {
  std::shared_lock lock(sidecar.peersLock);
  for (const auto& [id, peer] : sidecar.peers) {
    if (!peer->Active.load(std::memory_order_acquire)) continue;
    const auto& track = (*peer).*stream.track;
    if (track) (void)track->WriteRtp(packet);
  }
}

// Rewrites the sequence number in the received datagram and the parsed record alike.
void setSequenceNumber(std::span<std::uint8_t> datagram, rtc::rtp::RtpPacket& packet, std::uint16_t sequenceNumber) {
  datagram[2] = static_cast<std::uint8_t>(sequenceNumber >> 8);
  datagram[3] = static_cast<std::uint8_t>(sequenceNumber);
  packet.sequenceNumber = sequenceNumber;
}

void ingestLoop(Sidecar& sidecar, const StreamIngest& stream) {
  std::array<std::uint8_t, kReceiveBufferSize> buffer;
  rtc::rtp::RtpPacket packet;
  SequenceContinuity continuity;
  std::int64_t count = 0;
  std::int64_t oversized = 0;
  while (sidecar.running.load(std::memory_order_acquire)) {
    auto datagram = stream.socket->Receive(buffer);
    if (!datagram) {
      if (sidecar.running.load(std::memory_order_acquire)) {
        common::Log("{}{}", stream.readErrorPrefix, datagram.error().Text());
      }
      return;
    }
    if (datagram->truncated) {
      // A stray oversized datagram must not end the stream; report it sparsely and go on.
      if (ingestLogDue(++oversized, kOversizedLogEvery)) common::Log("{}message too long", stream.readErrorPrefix);
      continue;
    }
    std::span<std::uint8_t> bytes(buffer.data(), datagram->length);
    if (!rtc::rtp::ParseRtp(bytes, packet)) continue;
    if (std::uint16_t continued = continuity.Map(packet.sequenceNumber); continued != packet.sequenceNumber) {
      setSequenceNumber(bytes, packet, continued);
    }
    stream.lastTimestamp.store(packet.timestamp, std::memory_order_relaxed);
    stream.packetCount.fetch_add(1, std::memory_order_relaxed);
    stream.octetCount.fetch_add(packet.payload.size(), std::memory_order_relaxed);
    logPacket(stream, ++count, packet);
    fanOut(sidecar, stream, packet);
  }
}

}  // namespace

std::uint16_t SequenceContinuity::Map(std::uint16_t sequenceNumber) {
  auto continued = static_cast<std::uint16_t>(sequenceNumber + offset_);
  if (!started_) {
    started_ = true;
    newest_ = continued;
    return continued;
  }
  int gap = rtc::rtp::SequenceDelta(continued, newest_);
  if (gap > kLargestLoss || gap < -kLargestReordering) {
    offset_ = static_cast<std::uint16_t>(newest_ + 1 - sequenceNumber);
    continued = static_cast<std::uint16_t>(newest_ + 1);
    gap = 1;
  }
  if (gap > 0) newest_ = continued;
  return continued;
}

common::Status Sidecar::StartRTP() {
  auto video = LoopbackUdpSocket::Bind();
  if (!video) return common::FailWrapped("bind video UDP", video.error());
  videoConn = std::move(*video);
  videoPort = videoConn->Port();

  // ffmpeg sends RTCP to port+1 of each destination: with adjacent ports the video stream's RTCP
  // would land on the audio port and be forwarded as audio. Rebind until they are apart.
  std::vector<std::unique_ptr<LoopbackUdpSocket>> rejected;
  while (true) {
    auto audio = LoopbackUdpSocket::Bind();
    if (!audio) return common::FailWrapped("bind audio UDP", audio.error());
    std::int64_t port = (*audio)->Port();
    if (port != videoPort + 1 && port + 1 != videoPort) {
      audioConn = std::move(*audio);
      break;
    }
    rejected.push_back(std::move(*audio));  // held until the loop ends so the same port is not handed out again
  }
  audioPort = audioConn->Port();

  common::Log("[RTP] Video port: {}, Audio port: {}", videoPort, audioPort);
  running.store(true, std::memory_order_release);
  videoLoop = std::thread([this] { readVideoRTP(); });
  audioLoop = std::thread([this] { readAudioRTP(); });
  return {};
}

void Sidecar::readVideoRTP() {
  ingestLoop(*this, StreamIngest{videoConn.get(), "[RTP] Video read error: ", lastVideoRTPTs, videoPktCount,
                                 videOctetCount, &Peer::VideoTrack, true});
}

void Sidecar::readAudioRTP() {
  ingestLoop(*this, StreamIngest{audioConn.get(), "[RTP] Audio read error: ", lastAudioRTPTs, audioPktCount,
                                 audioOctetCount, &Peer::AudioTrack, false});
}

}  // namespace sidecar
