#pragma once

#include <cstdint>
#include <optional>

namespace rtc::srtp {

// Largest SRTP packet index: a 32-bit rollover counter above the 16-bit sequence number.
inline constexpr std::uint64_t kMaxRtpIndex = (std::uint64_t{1} << 48) - 1;
// Largest SRTCP index: 31 bits, and it must never wrap under one master key (RFC 3711 section 3.4).
inline constexpr std::uint32_t kMaxRtcpIndex = 0x7fffffff;

// The 48-bit index of a packet with sequence number `seq` given the highest index seen so far on
// its stream, choosing the rollover counter ROC-1, ROC or ROC+1 that lands closest
// (RFC 3711 section 3.3.1 and Appendix A). nullopt when that counter would leave 0..2^32-1.
std::optional<std::uint64_t> EstimateRtpIndex(std::uint64_t highestIndex, std::uint16_t seq);

}  // namespace rtc::srtp
