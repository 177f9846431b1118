#pragma once

#include <string_view>

namespace rtc::media {

// The kind of a track, codec or media section.
enum class MediaKind { kVideo, kAudio };

constexpr std::string_view MediaKindText(MediaKind kind) {
  return kind == MediaKind::kVideo ? "video" : "audio";
}

}  // namespace rtc::media
