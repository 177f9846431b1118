#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.hpp"
#include "rtc/srtp/profile.hpp"

namespace fanout {

// The physical limit of one viewer-packet on this machine: SRTP protect of a 1200-byte RTP packet
// with `profile` plus one sendto on loopback, as thread CPU time per packet.
common::Result<std::chrono::nanoseconds> MeasureProtectAndSendFloor(rtc::srtp::Profile profile, int packets);

}  // namespace fanout
