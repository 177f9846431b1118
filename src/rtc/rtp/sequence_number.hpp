#pragma once

#include <cstdint>

namespace rtc::rtp {

// Signed distance from b to a in 16-bit sequence space (RFC 3550 appendix A.1 arithmetic):
// positive when a is newer than b, within half the space.
constexpr std::int16_t SequenceDelta(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b));
}

// True when a comes after b, across the 65535 -> 0 wrap.
constexpr bool SequenceNewer(std::uint16_t a, std::uint16_t b) { return SequenceDelta(a, b) > 0; }

// Extends 16-bit sequence numbers to 64 bits, assuming successive inputs lie within half the
// sequence space of the newest one seen so far; old (reordered) numbers unwrap below it.
class SequenceUnwrapper {
 public:
  std::int64_t Unwrap(std::uint16_t sequence) {
    if (!started_) {
      started_ = true;
      newest_ = sequence;
      return newest_;
    }
    std::int64_t value = newest_ + SequenceDelta(sequence, static_cast<std::uint16_t>(newest_));
    if (value > newest_) newest_ = value;
    return value;
  }

 private:
  std::int64_t newest_ = 0;
  bool started_ = false;
};

}  // namespace rtc::rtp
