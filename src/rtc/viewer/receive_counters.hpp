#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/rtp/sequence_number.hpp"

namespace rtc::viewer {

// What one received RTP stream (one SSRC) looked like so far.
struct StreamCounters {
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
  std::uint64_t packets = 0;       // distinct packets that decrypted
  std::int64_t firstSequence = 0;  // extended (unwrapped) sequence numbers
  std::int64_t highestSequence = 0;
  std::uint16_t lastSequence = 0;  // the highest as it appeared on the wire

  // Packets between the first and the highest that never arrived. SRTP replay protection rejects
  // duplicates before they are counted, so this cannot go negative.
  std::uint64_t Missing() const {
    const auto span = static_cast<std::uint64_t>(highestSequence - firstSequence + 1);
    return span > packets ? span - packets : 0;
  }
};

// Per-SSRC counters for the RTP that decrypted, in a fixed table: a stream beyond kMaxStreams is
// counted in `untracked` only, so a remote that invents SSRCs cannot grow memory.
class ReceiveCounters {
 public:
  static constexpr std::size_t kMaxStreams = 16;

  void Count(std::uint32_t ssrc, std::uint8_t payloadType, std::uint16_t sequence);

  std::vector<StreamCounters> Streams() const;
  std::uint64_t Untracked() const { return untracked_; }

 private:
  struct Entry {
    StreamCounters counters;
    rtp::SequenceUnwrapper unwrapper;
  };

  std::array<Entry, kMaxStreams> entries_{};
  std::size_t used_ = 0;
  std::uint64_t untracked_ = 0;
};

}  // namespace rtc::viewer
