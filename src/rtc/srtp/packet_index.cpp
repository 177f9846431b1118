#include "rtc/srtp/packet_index.hpp"

namespace rtc::srtp {

std::optional<std::uint64_t> EstimateRtpIndex(std::uint64_t highestIndex, std::uint16_t seq) {
  // Half the sequence space: the Appendix A rule picks the counter for which the distance to the
  // highest sequence number is below this.
  constexpr std::uint32_t kHalfSequenceSpace = 0x8000;
  const std::int64_t roc = static_cast<std::int64_t>(highestIndex >> 16);
  const std::uint32_t highestSeq = static_cast<std::uint32_t>(highestIndex & 0xffff);
  std::int64_t guess = roc;
  if (highestSeq < kHalfSequenceSpace) {
    if (seq > highestSeq + kHalfSequenceSpace) guess = roc - 1;
  } else if (seq + kHalfSequenceSpace < highestSeq) {
    guess = roc + 1;
  }
  if (guess < 0 || guess > 0xffffffff) return std::nullopt;
  return static_cast<std::uint64_t>(guess) << 16 | seq;
}

}  // namespace rtc::srtp
