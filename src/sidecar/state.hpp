#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/result.hpp"
#include "common/shared_mutex.hpp"
#include "rtc/media/retransmission_buffer.hpp"
#include "sidecar/child_process.hpp"
#include "sidecar/fan_out.hpp"
#include "sidecar/metrics.hpp"
#include "sidecar/stop_signal.hpp"
#include "sidecar/udp_socket.hpp"

namespace rtc::pc {
class PeerConnection;
class EventLoop;
}  // namespace rtc::pc
namespace rtc::media {
class LocalRtpTrack;
}

namespace sidecar {

// One remote viewer's connection. ID, PC and the tracks are fixed before the record is published
// in the peer map; the rest is atomic or guarded by `mu`.
struct Peer {
  std::string ID;
  std::shared_ptr<rtc::pc::PeerConnection> PC;
  std::shared_ptr<rtc::media::LocalRtpTrack> VideoTrack;
  std::shared_ptr<rtc::media::LocalRtpTrack> AudioTrack;
  std::atomic<std::uint32_t> VideoSSRC{0};
  std::atomic<std::uint32_t> AudioSSRC{0};
  std::atomic<bool> Active{false};
  std::mutex mu;      // serialises the connection-state handler's changes of Active
  StopSignal stopSR;  // ends the peer's report task
};

// What GetStats reports of one peer.
struct PeerStats {
  bool active = false;
  std::string state;  // the ICE connection state's text
};

// The statistics snapshot.
struct StatsSnapshot {
  std::int64_t videoPort = 0;
  std::int64_t audioPort = 0;
  std::int64_t peerCount = 0;
  std::map<std::string, PeerStats> peers;
  std::string source;
};

// The one service record, shared by every task for the life of the process.
// Lock order: ffmpegLock is never held while peersLock is taken; a peer's mu is never held while
// either is taken, nor across a call into the WebRTC layer.
class Sidecar {
 public:
  Sidecar() : Sidecar(fanOutThreadsSetting()) {}
  explicit Sidecar(std::size_t fanOutThreads) : fanOut(fanOutThreads, peersLock) {}
  // The process never destroys its record; tests do, and must not leave the loops running on it.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  std::unordered_map<std::string, std::shared_ptr<Peer>> peers;
  common::WriterPreferringSharedMutex peersLock;
  // Sends each parsed packet to the active peers; its shards hold the same peers as `peers`.
  FanOut fanOut;
  std::int64_t videoPort = 0;
  std::int64_t audioPort = 0;
  std::unique_ptr<LoopbackUdpSocket> videoConn;
  std::unique_ptr<LoopbackUdpSocket> audioConn;
  std::shared_ptr<ChildProcess> ffmpeg;
  // Raised when the service itself ends `ffmpeg`, so its exit is not counted as a failure.
  std::shared_ptr<std::atomic<bool>> ffmpegStopped;
  std::mutex ffmpegLock;
  std::string source;
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> lastVideoRTPTs{0};
  std::atomic<std::uint64_t> lastAudioRTPTs{0};
  std::atomic<std::uint64_t> videoPktCount{0};
  std::atomic<std::uint64_t> videOctetCount{0};
  std::atomic<std::uint64_t> audioPktCount{0};
  std::atomic<std::uint64_t> audioOctetCount{0};
  // The encoder started last (EncoderIdentity, packed): ingest forwards only its datagrams and
  // those of the encoder it replaced, until the new one sends.
  std::atomic<std::uint64_t> encoderIdentity{0};
  // The last video packets, kept once for every viewer's retransmissions: the video loop stores
  // each packet, every peer's video track carries it.
  const std::shared_ptr<rtc::media::RetransmissionBuffer> videoSentPackets =
      std::make_shared<rtc::media::RetransmissionBuffer>();

  ServiceMetrics metrics;
  bool metricsPerPeer = false;  // fixed before serving

  std::thread videoLoop;
  std::thread audioLoop;
  // The WebRTC layer's sockets and timers, and the service's own report timers.
  std::shared_ptr<rtc::pc::EventLoop> rtcLoop;
  std::shared_ptr<rtc::pc::EventLoop> serviceLoop;

  // Ingest (ingest.cpp).
  common::Status StartRTP();
  void readVideoRTP();
  void readAudioRTP();
  // Tells ingest that `pid` is now the encoder; its sockets become the accepted senders.
  void noteEncoderStarted(pid_t pid);

  // Encoder (encoder.cpp).
  void StartFFmpeg(const std::string& newSource);
  void StopFFmpegLocked();

  // Peer sessions (peers.cpp).
  common::Result<std::string> CreatePeer(const std::string& id);
  common::Status SetAnswer(const std::string& id, const std::string& sdp);
  common::Status AddICECandidate(const std::string& id, const std::string& candidate,
                                 const std::string& sdpMid, std::uint16_t sdpMLineIndex);
  void ClosePeer(const std::string& id);
  // Stores a peer under an id that is free, in the map and in a fan-out shard; the caller holds
  // peersLock for writing.
  void insertPeerLocked(std::shared_ptr<Peer> peer);
  StatsSnapshot GetStats();
  // The registered peers in ascending order of id, copied under a short read lock.
  std::vector<std::shared_ptr<Peer>> PeersById();

  // Sender reports (reports.cpp): starts the peer's report task on serviceLoop.
  void sendSenderReports(std::shared_ptr<Peer> peer);

  // Shutdown (shutdown.cpp).
  void Stop();
};

}  // namespace sidecar
