#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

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

// The fan-out's unavoidable work at N viewers with none of the service's code: `viewers` sending
// sockets, each with its own SRTP context and in an epoll set as a peer's socket is, towards as
// many receiving sockets drained by two epoll loops; `threads` senders, each owning a shard, protect
// and send batches of 8 packets per socket with one sendmmsg, round after round, for `duration`.
// Unlike the one-socket loops above, it pays cold caches across thousands of sockets and contexts
// and the senders sharing the kernel's paths; like them it never sleeps, so it has no wake-ups.
struct FanOutFloorShape {
  int viewers = 0;
  int threads = 1;
  std::chrono::milliseconds duration{2000};
  std::vector<int> senderCpus;  // empty: anywhere
};

// The senders' CPU time per viewer-packet.
common::Result<std::chrono::nanoseconds> MeasureFanOutFloor(rtc::srtp::Profile profile,
                                                            const FanOutFloorShape& shape);

}  // namespace fanout
