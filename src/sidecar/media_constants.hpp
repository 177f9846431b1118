#pragma once

#include <cstdint>
#include <string_view>

namespace sidecar {

// The RTP payload types the encoder writes and every peer's codec registry offers, so that a
// packet reaches a viewer under the type its codec was negotiated with.
inline constexpr std::uint8_t kVp8PayloadType = 96;
inline constexpr std::uint8_t kOpusPayloadType = 111;

// The one media stream both tracks belong to. The offer announces it as the CNAME of both
// senders, and the sender reports' source descriptions repeat it.
inline constexpr std::string_view kStreamId = "vexlo-stream";

}  // namespace sidecar
