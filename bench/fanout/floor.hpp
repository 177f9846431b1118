#pragma once

#include <chrono>
#include <cstdint>

#include "common/result.hpp"
#include "rtc/srtp/profile.hpp"

namespace fanout {

enum class FloorReceiver {
  kFull,     // nobody reads: the kernel drops at the full socket buffer, the cheapest sendto
  kReading,  // a thread reads every datagram: sendto pays the loopback delivery and the wake-up
};

enum class FloorSend {
  kSendto,    // one sendto per packet
  kSendmmsg,  // packets protected a batch at a time and sent with one sendmmsg per batch
};

// The physical limit of one viewer-packet on this machine: SRTP protect of a 1200-byte RTP packet
// with `profile` plus its share of a send on loopback, as the sending thread's CPU time per packet.
common::Result<std::chrono::nanoseconds> MeasureProtectAndSendFloor(rtc::srtp::Profile profile, int packets,
                                                                    FloorReceiver receiver,
                                                                    FloorSend send = FloorSend::kSendto);

}  // namespace fanout
