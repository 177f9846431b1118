#include "rtc/media/rtp_codec.hpp"

#include <algorithm>

namespace rtc::media {

bool RtpCodecCapability::HasFeedback(const RtcpFeedback& feedback) const {
  return std::ranges::find(rtcpFeedback, feedback) != rtcpFeedback.end();
}

}  // namespace rtc::media
