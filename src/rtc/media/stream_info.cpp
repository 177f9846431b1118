#include "rtc/media/stream_info.hpp"

#include <algorithm>

namespace rtc::media {

bool StreamInfo::HasFeedback(std::string_view type, std::string_view parameter) const {
  return std::ranges::any_of(
      codec.rtcpFeedback, [&](const RtcpFeedback& f) { return f.type == type && f.parameter == parameter; });
}

std::optional<std::uint8_t> StreamInfo::HeaderExtensionId(std::string_view uri) const {
  for (const auto& e : headerExtensions) {
    if (e.uri == uri) return e.id;
  }
  return std::nullopt;
}

}  // namespace rtc::media
