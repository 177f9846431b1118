#pragma once

#include <cstdint>

namespace sidecar {

// How often each stream's packet line appears after the first three.
inline constexpr std::int64_t kVideoLogEvery = 600;
inline constexpr std::int64_t kAudioLogEvery = 1000;

// Keeps one stream's sequence numbers continuous when its encoder is replaced. Each encoder
// starts from a random sequence number; a viewer's SRTP index estimate (RFC 3711 3.3.1) puts a
// jump backwards beyond its replay window, or forwards by half the space, into the past and drops
// every packet until the numbers catch up. A jump larger than loss or reordering on loopback can
// explain is taken as a new encoder and rebased to follow the last number sent; everything else
// passes unchanged.
class SequenceContinuity {
 public:
  std::uint16_t Map(std::uint16_t sequenceNumber);

 private:
  // Loopback loses at most a receive buffer's worth (about 90 datagrams) in a row.
  static constexpr int kLargestLoss = 1000;
  // Further back than this would land behind the smallest replay window in use (RFC 3711's
  // default of 64, libsrtp's 128).
  static constexpr int kLargestReordering = 32;

  bool started_ = false;
  std::uint16_t offset_ = 0;
  std::uint16_t newest_ = 0;
};

// Packets 1 to 3, then every multiple of `every`.
inline bool ingestLogDue(std::int64_t count, std::int64_t every) { return count <= 3 || count % every == 0; }

}  // namespace sidecar
