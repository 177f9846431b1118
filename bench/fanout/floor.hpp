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
  kGsoRun,    // runs of packets, each run one sendmsg that the kernel cuts into datagrams (UDP GSO),
              // as the service sends a video frame's packets to one viewer
};

// The physical limit of one viewer-packet on this machine: SRTP protect of a 1200-byte RTP packet
// with `profile` plus its share of a send on loopback, as the sending thread's CPU time per packet.
// `gsoRun` is the packets per run of kGsoRun; a fraction mixes the two whole lengths around it so
// that the runs average it (a run's cost is a fixed part plus one per packet, so the mean run
// length gives the mean cost per packet).
common::Result<std::chrono::nanoseconds> MeasureProtectAndSendFloor(rtc::srtp::Profile profile, int packets,
                                                                    FloorReceiver receiver,
                                                                    FloorSend send = FloorSend::kSendto,
                                                                    double gsoRun = 1);

// The fan-out's unavoidable work at N viewers with none of the service's code: `viewers` sending
// sockets, each with its own SRTP context and in an epoll set as a peer's socket is, towards as
// many receiving sockets drained by two epoll loops; `threads` senders, each owning a shard, protect
// and send to one socket after another, round after round, for `duration`. Unlike the one-socket
// loops above, it pays cold caches across thousands of sockets and contexts and the senders
// sharing the kernel's paths; like them it never sleeps, so it has no wake-ups.
//
// What a round sends each socket: without a stream shape, a batch of 8 packets of 1200 bytes by
// one sendmmsg. With one (videoRun > 0), what the service sends a viewer per video frame: the
// frame's packets as one GSO message (runs averaging `videoRun` packets of 1200 bytes), then
// `audioPerFrame` audio packets (on average) of their own stream, one message each.
struct FanOutFloorShape {
  int viewers = 0;
  int threads = 1;
  std::chrono::milliseconds duration{2000};
  std::vector<int> senderCpus;  // empty: anywhere
  double videoRun = 0;
  double audioPerFrame = 0;
};

// The senders' CPU time per viewer-packet.
common::Result<std::chrono::nanoseconds> MeasureFanOutFloor(rtc::srtp::Profile profile,
                                                            const FanOutFloorShape& shape);

}  // namespace fanout
