#pragma once

#include <cstdint>
#include <map>
#include <string>

// The peer registry: CreatePeer, SetAnswer, AddICECandidate, ClosePeer, GetStats and PeersById
// are Sidecar's (state.hpp); they keep `peers` and the fan-out's shards under peersLock. The
// connection-state handler and the report tasks belong to reports.hpp.
namespace sidecar {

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

}  // namespace sidecar
