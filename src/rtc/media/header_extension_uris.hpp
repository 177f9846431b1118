#pragma once

#include <string_view>

namespace rtc::media {

// RFC 8843 section 15.2: the media section's mid.
inline constexpr std::string_view kSdesMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
// RFC 8852 section 3.1 and 3.2: simulcast stream ids.
inline constexpr std::string_view kSdesRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr std::string_view kSdesRepairedRtpStreamIdUri =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
// draft-holmer-rmcat-transport-wide-cc-extensions-01: transport-wide sequence number.
inline constexpr std::string_view kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// webrtc.org's playout-delay experiment: the least and most a receiver should buffer a frame.
inline constexpr std::string_view kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

}  // namespace rtc::media
