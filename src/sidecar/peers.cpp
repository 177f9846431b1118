#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "rtc/pc/peer_connection.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

// Finds a peer under the read lock; the caller then works on it with no service lock held.
common::Result<std::shared_ptr<Peer>> lookupPeer(Sidecar& sidecar, const std::string& id) {
  std::shared_lock lock(sidecar.peersLock);
  auto it = sidecar.peers.find(id);
  if (it == sidecar.peers.end()) return common::Fail(fmt::format("peer {} not found", id));
  return it->second;
}

}  // namespace

common::Status Sidecar::SetAnswer(const std::string& id, const std::string& sdp) {
  auto peer = lookupPeer(*this, id);
  if (!peer) return common::Fail(peer.error());
  return (*peer)->PC->SetRemoteDescription({rtc::pc::SdpType::kAnswer, sdp});
}

common::Status Sidecar::AddICECandidate(const std::string& id, const std::string& candidate, const std::string& sdpMid,
                                        std::uint16_t sdpMLineIndex) {
  auto peer = lookupPeer(*this, id);
  if (!peer) return common::Fail(peer.error());
  return (*peer)->PC->AddIceCandidate({candidate, sdpMid, sdpMLineIndex, std::nullopt});
}

void Sidecar::ClosePeer(const std::string& id) {
  std::unique_lock lock(peersLock);
  auto it = peers.find(id);
  if (it == peers.end()) return;
  Peer& peer = *it->second;
  peer.Active.store(false, std::memory_order_release);
  peer.stopSR.Raise();
  (void)peer.PC->Close();
  peers.erase(it);
}

StatsSnapshot Sidecar::GetStats() {
  StatsSnapshot snapshot;
  std::shared_lock lock(peersLock);
  for (const auto& [id, peer] : peers) {
    snapshot.peers[id] = PeerStats{peer->Active.load(std::memory_order_acquire),
                                   std::string(rtc::pc::ToString(peer->PC->GetIceConnectionState()))};
  }
  snapshot.videoPort = videoPort;
  snapshot.audioPort = audioPort;
  snapshot.peerCount = static_cast<std::int64_t>(peers.size());
  {
    std::lock_guard sourceLock(ffmpegLock);
    snapshot.source = source;
  }
  return snapshot;
}

}  // namespace sidecar
