#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "rtc/media/stream_info.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {

using WallClock = std::chrono::system_clock;

// Bounds the remote streams each receive-side interceptor tracks; a viewer sends one video and
// one audio stream at most, anything beyond this is ignored.
inline constexpr std::size_t kMaxRemoteStreams = 16;
// Bounds the packets read from one received RTCP compound datagram.
inline constexpr std::size_t kMaxCompoundPackets = 32;

// Where interceptors put what they produce. The peer connection implements it; each call is one
// finished packet (an RTCP compound packet, or an RTP packet with trailer room as for
// RtpTransport::SendRtp) that it protects and sends at once.
class InterceptorOutput {
 public:
  virtual ~InterceptorOutput() = default;
  virtual void SendRtcp(std::span<const std::uint8_t> compound) = 0;
  virtual void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) = 0;
  // A NACKed packet that was worth resending was not: the connection's resend budget could not
  // pay for it. Counted, so that a viewer who needs more repairs than it may have shows it.
  virtual void NoteResendRefused() {}
};

// An outgoing RTP packet as the sending chain sees it: the bytes that go on the wire (SSRC and
// payload type already rewritten) and the parsed fields the hooks need.
struct OutgoingRtp {
  std::span<const std::uint8_t> bytes;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::size_t payloadSize = 0;
};

// One interceptor's part of the sending chain of one local stream. Runs on the thread that
// writes the track, concurrently with the interceptor's own methods on the connection's strand:
// whatever the two share must be guarded by the implementation (per-stream mutex).
class LocalStreamHook {
 public:
  virtual ~LocalStreamHook() = default;
  // A failure drops the packet: later hooks and the transport do not see it.
  virtual common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) = 0;
};

// A sans-IO component of a connection's RTP/RTCP processing. Apart from LocalStreamHook, every
// method runs on the connection's strand, one call at a time; `now` comes from the caller.
class Interceptor {
 public:
  virtual ~Interceptor() = default;

  // A stream we send starts (the answer was applied). Returns this interceptor's hook for the
  // stream's sending chain, or nullptr when it does not act on sent packets.
  virtual std::shared_ptr<LocalStreamHook> BindLocalStream(const StreamInfo& stream, common::TimePoint now);
  virtual void UnbindLocalStream(std::uint32_t ssrc);

  // A stream the peer sends was recognised (on its first packet).
  virtual void BindRemoteStream(const StreamInfo& stream, common::TimePoint now);
  virtual void UnbindRemoteStream(std::uint32_t ssrc);

  // An RTP packet of a bound remote stream arrived (after SRTP).
  virtual void OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now);
  // An RTCP compound packet arrived (after SRTCP).
  virtual void OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                            InterceptorOutput& output);

  // Called at or after NextDeadline(); `wallclock` is the same moment on the wall clock.
  virtual void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output);
  // When OnTimer wants to run next, or nullopt while it has nothing to do.
  virtual std::optional<common::TimePoint> NextDeadline() const;
};

// Makes one interceptor per peer connection.
class InterceptorFactory {
 public:
  virtual ~InterceptorFactory() = default;
  virtual std::string_view Name() const = 0;
  virtual common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const = 0;
};

}  // namespace rtc::media
