#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "rtc/pc/peer_connection.hpp"
#include "rtc/rtcp/ntp_time.hpp"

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

}  // namespace sidecar
