#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/mutex.hpp"
#include "common/result.hpp"
#include "rtc/media/retransmission_buffer.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "sidecar/child_process.hpp"
#include "sidecar/descriptors.hpp"
#include "sidecar/encoder_senders.hpp"
#include "sidecar/fan_out.hpp"
#include "sidecar/heap_trim.hpp"
#include "sidecar/metrics.hpp"
#include "sidecar/peers.hpp"
#include "sidecar/stop_signal.hpp"
#include "sidecar/udp_socket.hpp"

namespace rtc::pc {
class EventLoop;
}  // namespace rtc::pc
namespace rtc::media {
class LocalRtpTrack;
}

namespace sidecar {

struct WhepSession;

// One remote viewer's connection. ID, PC and the tracks are fixed before the record is published
// in the peer map; the rest is atomic or guarded by `mu`.
struct Peer {
  std::string ID;
  rtc::pc::PeerConnectionHandle PC;
  std::shared_ptr<rtc::media::LocalRtpTrack> VideoTrack;
  std::shared_ptr<rtc::media::LocalRtpTrack> AudioTrack;
  std::atomic<std::uint32_t> VideoSSRC{0};
  std::atomic<std::uint32_t> AudioSSRC{0};
  // Read without a lock by the fan-out and the report task; changed by the connection-state
  // handler under `mu`, and by the peer map's writers (already alone with the peer) without it.
  std::atomic<bool> Active{false};
  common::Mutex mu;   // serialises the connection-state handler's changes of Active
  StopSignal stopSR;  // ends the peer's report task
  // A session a player opened over WHEP (whep.hpp); null for the controlling application's peers.
  std::shared_ptr<WhepSession> Whep;
};

// The one service record, shared by every task for the life of the process. Its members are
// grouped by the subsystem that owns them; each subsystem's header says what else it offers.
// Threads and locks are mapped in docs/threads.md.
//
// Lock order: metrics.retiredMu, then peersLock; ffmpegLock is never held while peersLock is taken;
// a peer's mu is never held while any of them is taken, nor across a call into the WebRTC layer.
// Nothing that waits for the network, a child process or the WebRTC layer's strands runs under
// peersLock for writing: the fan-out waits behind it.
class Sidecar {
 public:
  Sidecar() : Sidecar(fanOutThreadsSetting()) {}
  explicit Sidecar(std::size_t fanOutThreads, std::size_t peersPerShardFirst = FanOut::kPeersPerShardFirst)
      : fanOut(fanOutThreads, peersLock, peersPerShardFirst) {}
  // The process never destroys its record; tests do, and must not leave the loops running on it.
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Peer registry (peers.hpp).
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers GUARDED_BY(peersLock);
  common::SharedMutex peersLock;
  // Sends each parsed packet to the active peers; its shards hold the same peers as `peers`, under
  // the same lock.
  FanOut fanOut;

  common::Result<std::string> CreatePeer(const std::string& id) EXCLUDES(peersLock, metrics.retiredMu);
  common::Status SetAnswer(const std::string& id, const std::string& sdp) EXCLUDES(peersLock);
  common::Status AddICECandidate(const std::string& id, const std::string& candidate,
                                 const std::string& sdpMid, std::uint16_t sdpMLineIndex) EXCLUDES(peersLock);
  void ClosePeer(const std::string& id) EXCLUDES(peersLock, metrics.retiredMu);
  // The pieces of a creation, for other ways of signalling (whep.hpp). NewPeer makes a peer with
  // its connection and both tracks, not yet registered; PublishPeer registers it (replacing any
  // under its id) and starts its report task; GatheredLocalDescription waits for its gathering and
  // gives the local description with every candidate, removing the peer when nothing was gathered.
  common::Result<std::shared_ptr<Peer>> NewPeer(const std::string& id);
  void PublishPeer(const std::shared_ptr<Peer>& peer) EXCLUDES(peersLock, metrics.retiredMu);
  common::Result<std::string> GatheredLocalDescription(const std::shared_ptr<Peer>& peer)
      EXCLUDES(peersLock, metrics.retiredMu);
  // Removes `peer` if it is still the one registered under its id, as ClosePeer would.
  void RemovePeerIfCurrent(const std::shared_ptr<Peer>& peer) EXCLUDES(peersLock, metrics.retiredMu);
  // The peer registered under `id`, found under a short read lock.
  common::Result<std::shared_ptr<Peer>> FindPeer(const std::string& id) EXCLUDES(peersLock);
  // Stores a peer under an id that is free, in the map and in a fan-out shard.
  void insertPeerLocked(std::shared_ptr<Peer> peer) REQUIRES(peersLock);
  StatsSnapshot GetStats() EXCLUDES(peersLock, ffmpegLock);
  // The registered peers in ascending order of id, copied under a short read lock.
  std::vector<std::shared_ptr<Peer>> PeersById() EXCLUDES(peersLock);

  // Ingest (ingest.hpp).
  std::int64_t videoPort = 0;
  std::int64_t audioPort = 0;
  std::unique_ptr<LoopbackUdpSocket> videoConn;
  std::unique_ptr<LoopbackUdpSocket> audioConn;
  // Hold port+1 of each, where ffmpeg sends its RTCP, so that it reaches no other socket on this
  // machine. Never read: the kernel drops what does not fit.
  std::unique_ptr<LoopbackUdpSocket> videoRtcpSink;
  std::unique_ptr<LoopbackUdpSocket> audioRtcpSink;

  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> lastVideoRTPTs{0};
  std::atomic<std::uint64_t> lastAudioRTPTs{0};
  std::atomic<std::uint64_t> videoPktCount{0};
  std::atomic<std::uint64_t> videOctetCount{0};
  std::atomic<std::uint64_t> audioPktCount{0};
  std::atomic<std::uint64_t> audioOctetCount{0};
  // The encoder started last: ingest forwards only its datagrams and, on a replacement, those of
  // the encoder it replaced until the new one sends; none once it has exited or been stopped.
  // Shared with the exit watchers, which end it.
  const std::shared_ptr<EncoderIdentityCell> encoderIdentity = std::make_shared<EncoderIdentityCell>();
  // Each ingest port's check of a new sender; null where this host offers none (then the first
  // sender after each encoder start is taken as that encoder).
  std::unique_ptr<SenderCheck> videoSenderCheck;
  std::unique_ptr<SenderCheck> audioSenderCheck;
  // The last video packets, kept once for every viewer's retransmissions: the video loop stores
  // each packet, every peer's video track carries it.
  const std::shared_ptr<rtc::media::RetransmissionBuffer> videoSentPackets =
      std::make_shared<rtc::media::RetransmissionBuffer>();

  common::Status StartRTP();
  void readVideoRTP();
  void readAudioRTP();
  // Opens both ports' sender checks, or says in one line why this host has none.
  common::Status openSenderChecks();
  // Tells ingest that `pid` is now the encoder; its sockets become the accepted senders. The
  // identity returned is the one its exit or stop ends.
  EncoderIdentity noteEncoderStarted(pid_t pid);

  // Encoder (encoder.hpp).
  std::shared_ptr<ChildProcess> ffmpeg GUARDED_BY(ffmpegLock);
  common::Mutex ffmpegLock;
  std::string source GUARDED_BY(ffmpegLock);
  EncoderIdentity ffmpegIdentity GUARDED_BY(ffmpegLock);

  void StartFFmpeg(const std::string& newSource) EXCLUDES(ffmpegLock);
  void StopFFmpegLocked() REQUIRES(ffmpegLock);

  // Metrics (metrics.hpp).
  ServiceMetrics metrics;
  bool metricsPerPeer = false;  // fixed before serving
  // Descriptors a peer creation leaves free (descriptors.hpp); fixed before serving.
  std::size_t peerDescriptorReserve = kDescriptorReserve;

  // Event loops, set before serving: the WebRTC layer's sockets and timers, and the service's own
  // report timers (reports.hpp).
  std::shared_ptr<rtc::pc::EventLoop> rtcLoop;
  std::shared_ptr<rtc::pc::EventLoop> serviceLoop;

  // Memory (heap_trim.hpp): each departing peer asks for a trim on serviceLoop.
  HeapTrimmer heapTrimmer{kPeerDepartureTrimDelay};

  // Reports (reports.hpp): starts the peer's report task on serviceLoop.
  void sendSenderReports(std::shared_ptr<Peer> peer);

  // Shutdown (shutdown.hpp).
  void Stop() EXCLUDES(peersLock, ffmpegLock);

 private:
  // The ingest loops; the destructor joins them.
  std::thread videoLoop;
  std::thread audioLoop;
};

}  // namespace sidecar
