#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "common/clock.hpp"

namespace rtc::media {

// The playout-delay header extension's data: a 12-bit minimum and a 12-bit maximum, both in
// 10 ms units, big-endian in three bytes.
inline constexpr std::size_t kPlayoutDelaySize = 3;
using PlayoutDelayData = std::array<std::uint8_t, kPlayoutDelaySize>;

// The maximum we send: the receiver's own ceiling (libwebrtc holds a frame at most 10 s and drops
// the extension's limits when the maximum is above that). Between our minimum and this the
// viewer's jitter buffer still adapts on its own, as it does without the extension; a lower
// maximum would cap it below what a jittery path needs.
inline constexpr common::Duration kPlayoutDelayMaximum = std::chrono::seconds(10);
// Below this round trip (a LAN) a lost packet's repair arrives within the jitter buffer's own
// delay, so the viewer is not asked to wait longer.
inline constexpr common::Duration kPlayoutDelayLanRoundTrip = std::chrono::milliseconds(10);
// Time for the viewer to notice a gap and for its NACK and our resend to be handled.
inline constexpr common::Duration kPlayoutDelayMargin = std::chrono::milliseconds(20);
// Past this the added latency costs more than the freezes it would save.
inline constexpr common::Duration kPlayoutDelayMinimumCap = std::chrono::milliseconds(400);

// The least a viewer on a path with this round trip should hold a frame so that one repair of a
// lost packet arrives before the frame is due: 1.5 round trips (the gap shows, NACK out, resend
// back, with room for the jitter of both) plus the margin, rounded up to 10 ms and capped; zero
// on a LAN.
common::Duration PlayoutDelayMinimum(common::Duration roundTrip);

// The extension's three bytes for this minimum (rounded up to 10 ms) and kPlayoutDelayMaximum.
PlayoutDelayData EncodePlayoutDelay(common::Duration minimum);

}  // namespace rtc::media
