#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rtc::media {

// One "a=rtcp-fb" entry (RFC 4585 section 4.2): a feedback type and its optional parameter,
// e.g. {"nack", ""} or {"nack", "pli"}.
struct RtcpFeedback {
  std::string type;
  std::string parameter;

  bool operator==(const RtcpFeedback&) const = default;
};

// What a codec is, independent of the payload type it is sent under (W3C RTCRtpCodecCapability).
struct RtpCodecCapability {
  std::string mimeType;  // "video/VP8", "audio/opus"
  std::uint32_t clockRate = 0;
  std::uint16_t channels = 0;  // 0: not given (video)
  std::string sdpFmtpLine;     // empty: no fmtp line
  std::vector<RtcpFeedback> rtcpFeedback;

  bool HasFeedback(const RtcpFeedback& feedback) const;
};

// A codec bound to a payload type (W3C RTCRtpCodecParameters).
struct RtpCodecParameters {
  RtpCodecCapability capability;
  std::uint8_t payloadType = 0;
};

// A negotiated RTP header extension (RFC 8285): URI and the id it is sent under. Every extension
// the registry holds is allowed for sending and for receiving.
struct RtpHeaderExtensionParameters {
  std::string uri;
  std::uint8_t id = 0;

  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

}  // namespace rtc::media
