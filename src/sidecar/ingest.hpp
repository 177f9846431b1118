#pragma once

#include <cstdint>

namespace sidecar {

// How often each stream's packet line appears after the first three.
inline constexpr std::int64_t kVideoLogEvery = 600;
inline constexpr std::int64_t kAudioLogEvery = 1000;

// Keeps one stream's sequence numbers continuous when its encoder is replaced. Each encoder
// starts from a random sequence number; a viewer's SRTP index estimate (RFC 3711 3.3.1) puts a
// jump backwards, or forwards by half the space, into the past and drops every packet until the
// numbers catch up. A jump larger than loss or reordering can explain is taken as a new encoder
// and rebased to follow the last number sent; everything else passes unchanged.
class SequenceContinuity {
 public:
  std::uint16_t Map(std::uint16_t sequenceNumber);

 private:
  // Ten seconds of video at the encoder's packet rate: more than any loss or reordering here.
  static constexpr int kLargestGap = 1500;

  bool started_ = false;
  std::uint16_t offset_ = 0;
  std::uint16_t newest_ = 0;
};

// Packets 1 to 3, then every multiple of `every`.
inline bool ingestLogDue(std::int64_t count, std::int64_t every) { return count <= 3 || count % every == 0; }

}  // namespace sidecar
