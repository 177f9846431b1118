#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/clock.hpp"
#include "rtc/pc/peer_connection.hpp"
#include "rtc/rtcp/ntp_time.hpp"
#include "sidecar/video_mode_controller.hpp"

// Reports: acting on each peer's ICE connection state (the handler CreatePeer installs) and the
// per-peer sender-report task (Sidecar::sendSenderReports, state.hpp) on the service loop. Neither
// takes peersLock, so a connection may be closed under it.
namespace sidecar {

class Sidecar;
struct Peer;

// The connection-state handler of one peer: logs the state, and on "connected" activates the
// peer and learns its sender SSRCs; on disconnected/failed/closed deactivates it. It holds the
// record weakly so a closed connection's last "closed" can still be logged after the record is gone.
void onConnectionStateChange(const std::string& id, const std::weak_ptr<Peer>& peer,
                             rtc::pc::IceConnectionState state);

// One stream's compound RTCP packet: a sender report without report blocks, then a source
// description with the CNAME. Returns the bytes written (0 when `out` is too small).
std::size_t buildSenderReportCompound(std::uint32_t ssrc, rtc::rtcp::NtpTime ntp, std::uint32_t rtpTimestamp,
                                      std::uint32_t packetCount, std::uint32_t octetCount,
                                      std::span<std::uint8_t> out);

// The wall clock as an NTP timestamp, seconds and fraction from integer arithmetic.
rtc::rtcp::NtpTime ntpNow();

// One tick of a peer's report task. `counter` is the task's report counter.
void senderReportTick(Sidecar& sidecar, Peer& peer, std::int64_t& counter, rtc::rtcp::NtpTime ntp);

// What a peer's report task keeps to choose the peer's video mode.
struct VideoModeWatch {
  VideoModeController controller;
  LossWindow loss;
  std::uint64_t reportsSeen = 0;     // of the peer's video, when the task last looked
  std::uint64_t resendsRefused = 0;  // the connection's count when the last window closed
};

// Feeds the controller the loss of the peer's video since the last window it judged, when a new
// report closes one, and asks the peer's video track for the mode it decides on; counted in the
// service's metrics.
void videoModeTick(Sidecar& sidecar, Peer& peer, VideoModeWatch& watch, common::TimePoint now);

}  // namespace sidecar
