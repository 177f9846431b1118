#include <fmt/format.h>

#include <algorithm>

#include "rtc/media/default_interceptors.hpp"
#include "rtc/media/pli_generator.hpp"
#include "rtc/pc/event_loop.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "sidecar/descriptors.hpp"
#include "sidecar/media_constants.hpp"
#include "sidecar/reports.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

// Finds a peer under the read lock; the caller then works on it with no service lock held.
common::Result<std::shared_ptr<Peer>> lookupPeer(Sidecar& sidecar, const std::string& id) {
  common::ReaderLock lock(sidecar.peersLock);
  auto it = sidecar.peers.find(id);
  if (it == sidecar.peers.end()) return common::Fail(fmt::format("peer {} not found", id));
  return it->second;
}

const rtc::media::RtpCodecCapability kVp8{"video/VP8", 90000, 0, "", {}};
// The encoder adds Opus in-band FEC (encoder.cpp); the offer announces it (RFC 7587 section 6.1)
// with the parameters a browser's own offer carries.
const rtc::media::RtpCodecCapability kOpus{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}};

std::vector<rtc::pc::IceServer> iceServersFromSettings() {
  std::vector<rtc::pc::IceServer> servers;
  for (auto& url : getStunServers()) servers.push_back({{std::move(url)}, "", ""});
  return servers;
}

common::Result<rtc::pc::Stack> buildStack(const std::shared_ptr<rtc::pc::EventLoop>& loop) {
  rtc::media::CodecRegistry codecs;
  if (auto s = codecs.RegisterCodec(rtc::media::MediaKind::kVideo, kVp8, kVp8PayloadType); !s)
    return common::Fail(s.error());
  if (auto s = codecs.RegisterCodec(rtc::media::MediaKind::kAudio, kOpus, kOpusPayloadType); !s)
    return common::Fail(s.error());
  // The full default set is registered, yet only two of its members have work here: a viewer of
  // this broadcast receives and sends back RTCP, never RTP of its own. The retransmission responder
  // answers its NACKs and the sender-report generator reports our streams. The PLI, NACK,
  // receiver-report and transport-wide feedback generators act on media the viewer sends, so they
  // never get a stream and stay idle. Even a viewer that did send media would not wake them: the
  // connection does not decrypt incoming RTP, because the service keeps none, and asking a viewer
  // for key frames, retransmissions or rate feedback on media that is dropped would only cost it.
  rtc::media::InterceptorRegistry interceptors;
  interceptors.Add(std::make_shared<rtc::media::PliGeneratorFactory>());
  if (auto s = rtc::media::RegisterDefaultInterceptors(codecs, interceptors); !s)
    return common::Fail(s.error());
  return rtc::pc::Stack(loop, std::move(codecs), std::move(interceptors));
}

// Closes the connection when a track cannot be made or added, and passes the error on.
template <typename T>
common::Result<T> orClose(common::Result<T> result, rtc::pc::PeerConnection& pc) {
  if (!result) (void)pc.Close();
  return result;
}

// A departing peer's memory is freed once its teardown has run on the WebRTC loop; the trim comes
// well after that. Only arms a timer: fine under the peer map's write lock.
void trimHeapSoon(Sidecar& sidecar) {
  if (sidecar.serviceLoop) sidecar.heapTrimmer.Request(sidecar.serviceLoop->Context());
}

// Replaces any peer under the same id: the old one is deactivated, its report task stopped and
// its connection closed before the new record is stored.
void registerPeer(Sidecar& sidecar, const std::shared_ptr<Peer>& peer) {
  common::MutexLock retired(sidecar.metrics.retiredMu);
  common::WriterLock lock(sidecar.peersLock);
  auto it = sidecar.peers.find(peer->ID);
  if (it == sidecar.peers.end()) {
    sidecar.insertPeerLocked(peer);
    return;
  }
  trimHeapSoon(sidecar);
  Peer& old = *it->second;
  old.Active.store(false, std::memory_order_release);
  old.stopSR.Raise();
  (void)old.PC->Close();
  sidecar.metrics.retired.Add(old.PC->GetStats());
  sidecar.fanOut.RemovePeer(sidecar.peersLock, old);
  it->second = peer;
  sidecar.fanOut.AddPeer(sidecar.peersLock, peer);
}

}  // namespace

common::Result<std::shared_ptr<Peer>> Sidecar::NewPeer(const std::string& id) {
  // Refused a little before the limit, so a source switch still finds descriptors for its encoder.
  if (common::Status reserve = checkDescriptorReserve(peerDescriptorReserve); !reserve) {
    return common::FailWrapped("create PeerConnection", reserve.error());
  }
  auto stack = buildStack(rtcLoop);
  if (!stack) return common::Fail(stack.error());
  auto pc = stack->NewPeerConnection({iceServersFromSettings(), {}, {}});
  if (!pc) return common::FailWrapped("create PeerConnection", pc.error());
  rtc::pc::PeerConnection& connection = **pc;

  auto videoTrack = orClose(
      rtc::media::LocalRtpTrack::Create(kVp8, "video", std::string(kStreamId), videoSentPackets), connection);
  if (!videoTrack) return common::Fail(videoTrack.error());
  auto audioTrack =
      orClose(rtc::media::LocalRtpTrack::Create(kOpus, "audio", std::string(kStreamId)), connection);
  if (!audioTrack) return common::Fail(audioTrack.error());
  if (auto s = orClose(connection.AddTrack(*videoTrack), connection); !s) return common::Fail(s.error());
  if (auto s = orClose(connection.AddTrack(*audioTrack), connection); !s) return common::Fail(s.error());

  auto peer = std::make_shared<Peer>();
  peer->ID = id;
  peer->PC = std::move(*pc);
  peer->VideoTrack = *videoTrack;
  peer->AudioTrack = *audioTrack;
  return peer;
}

void Sidecar::PublishPeer(const std::shared_ptr<Peer>& peer) {
  registerPeer(*this, peer);
  sendSenderReports(peer);
}

common::Result<std::string> Sidecar::CreatePeer(const std::string& id) {
  auto created = NewPeer(id);
  if (!created) return common::Fail(created.error());
  std::shared_ptr<Peer> peer = std::move(*created);
  rtc::pc::PeerConnection& connection = *peer->PC;
  connection.OnIceConnectionStateChange(
      [id, weak = std::weak_ptr<Peer>(peer)](rtc::pc::IceConnectionState state) {
        onConnectionStateChange(id, weak, state);
      });
  PublishPeer(peer);

  auto offer = connection.CreateOffer();
  if (!offer) return common::FailWrapped("create offer", offer.error());
  if (auto s = connection.SetLocalDescription(*offer); !s)
    return common::FailWrapped("set local desc", s.error());
  return GatheredLocalDescription(peer);
}

common::Result<std::string> Sidecar::GatheredLocalDescription(const std::shared_ptr<Peer>& peer) {
  rtc::pc::PeerConnection& connection = *peer->PC;
  // Released by complete gathering, or by the close of a replacement, ClosePeer or shutdown.
  connection.GatheringComplete()->Wait();
  if (connection.GetSignalingState() == rtc::pc::SignalingState::kClosed) {
    return common::FailWrapped("wait for ICE gathering",
                               common::Error::Wrap("InvalidStateError", common::Error("connection closed")));
  }
  // An offer without candidates could never connect: fail loudly instead of handing it out.
  if (auto gathered = connection.GatheringResult(); !gathered) {
    RemovePeerIfCurrent(peer);
    return common::FailWrapped("gather candidates", gathered.error());
  }
  auto local = connection.LocalDescription();
  if (!local) return common::Fail("local description is not set");
  return local->sdp;
}

common::Status Sidecar::SetAnswer(const std::string& id, const std::string& sdp) {
  auto peer = lookupPeer(*this, id);
  if (!peer) return common::Fail(peer.error());
  return (*peer)->PC->SetRemoteDescription({rtc::pc::SdpType::kAnswer, sdp});
}

common::Status Sidecar::AddICECandidate(const std::string& id, const std::string& candidate,
                                        const std::string& sdpMid, std::uint16_t sdpMLineIndex) {
  auto peer = lookupPeer(*this, id);
  if (!peer) return common::Fail(peer.error());
  return (*peer)->PC->AddIceCandidate({candidate, sdpMid, sdpMLineIndex, std::nullopt});
}

// A replacement or a close that got there first has already stopped and closed it.
void Sidecar::RemovePeerIfCurrent(const std::shared_ptr<Peer>& peer) {
  common::MutexLock retired(metrics.retiredMu);
  common::WriterLock lock(peersLock);
  auto it = peers.find(peer->ID);
  if (it == peers.end() || it->second != peer) return;
  trimHeapSoon(*this);
  peer->Active.store(false, std::memory_order_release);
  peer->stopSR.Raise();
  (void)peer->PC->Close();
  metrics.retired.Add(peer->PC->GetStats());
  fanOut.RemovePeer(peersLock, *peer);
  peers.erase(it);
}

common::Result<std::shared_ptr<Peer>> Sidecar::FindPeer(const std::string& id) {
  return lookupPeer(*this, id);
}

void Sidecar::ClosePeer(const std::string& id) {
  common::MutexLock retired(metrics.retiredMu);
  common::WriterLock lock(peersLock);
  auto it = peers.find(id);
  if (it == peers.end()) return;
  trimHeapSoon(*this);
  Peer& peer = *it->second;
  peer.Active.store(false, std::memory_order_release);
  peer.stopSR.Raise();
  (void)peer.PC->Close();
  metrics.retired.Add(peer.PC->GetStats());
  fanOut.RemovePeer(peersLock, peer);
  peers.erase(it);
}

void Sidecar::insertPeerLocked(std::shared_ptr<Peer> peer) {
  fanOut.AddPeer(peersLock, peer);
  std::string id = peer->ID;
  peers.emplace(std::move(id), std::move(peer));
}

std::vector<std::shared_ptr<Peer>> Sidecar::PeersById() {
  std::vector<std::shared_ptr<Peer>> sorted;
  {
    common::ReaderLock lock(peersLock);
    sorted.reserve(peers.size());
    for (const auto& [id, peer] : peers) sorted.push_back(peer);
  }
  std::ranges::sort(sorted, {}, &Peer::ID);
  return sorted;
}

StatsSnapshot Sidecar::GetStats() {
  StatsSnapshot snapshot;
  {
    common::ReaderLock lock(peersLock);
    for (const auto& [id, peer] : peers) {
      snapshot.peers[id] = PeerStats{peer->Active.load(std::memory_order_acquire),
                                     std::string(rtc::pc::ToString(peer->PC->GetIceConnectionState()))};
    }
    snapshot.peerCount = static_cast<std::int64_t>(peers.size());
  }
  snapshot.videoPort = videoPort;
  snapshot.audioPort = audioPort;
  // Not under the peer map: an encoder start holds ffmpegLock while it spawns the child, and a
  // reader waiting here would hold up the next writer of the map and, behind that writer, every
  // fan-out.
  common::MutexLock sourceLock(ffmpegLock);
  snapshot.source = source;
  return snapshot;
}

}  // namespace sidecar
