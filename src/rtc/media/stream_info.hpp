#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rtc/media/media_kind.hpp"
#include "rtc/media/rtp_codec.hpp"

namespace rtc::media {

class RetransmissionBuffer;
class RoundTripEstimate;
class ThinningShifts;

// What the negotiation settled for one RTP stream, local (sent by us) or remote (sent by the
// peer): the interceptors decide from it whether and how they act on the stream.
struct StreamInfo {
  MediaKind kind = MediaKind::kVideo;
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
  // The negotiated codec; its rtcpFeedback is the feedback both sides agreed on.
  RtpCodecCapability codec;
  std::vector<RtpHeaderExtensionParameters> headerExtensions;
  // For a remote stream: the SSRC our feedback and reports about it are sent from (the sender
  // SSRC of the same transceiver, or 0 when it has none). Unused for local streams.
  std::uint32_t feedbackSsrc = 0;
  // For a local stream: the packets its source keeps for retransmission, shared by every
  // connection that sends it; nullptr when none are kept. Unused for remote streams.
  std::shared_ptr<const RetransmissionBuffer> sentPackets;
  // For a local stream: its connection's round-trip estimate, kept by the connection's report
  // tracker; nullptr when nothing measures one. Unused for remote streams.
  std::shared_ptr<const RoundTripEstimate> roundTrip;
  // For a local stream: how the packets sent on this connection are renumbered from the source's
  // when its track skips some; nullptr when it never does. Unused for remote streams.
  std::shared_ptr<const ThinningShifts> thinningShifts;

  bool HasFeedback(std::string_view type, std::string_view parameter = {}) const;
  std::optional<std::uint8_t> HeaderExtensionId(std::string_view uri) const;
};

}  // namespace rtc::media
