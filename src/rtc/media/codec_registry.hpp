#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rtc/media/media_kind.hpp"
#include "rtc/media/rtp_codec.hpp"

namespace rtc::media {

// The codecs and RTP header extensions a peer connection offers, per media kind. Filled once
// while the connection is configured and read-only afterwards; it is not synchronised.
class CodecRegistry {
 public:
  // Fails for a payload type outside 0..127 or one this kind already uses.
  common::Status RegisterCodec(MediaKind kind, RtpCodecCapability capability, std::uint8_t payloadType);

  // Gives `uri` an id for `kind`: the id it already has under another kind, else the lowest id of
  // 1..14 not yet taken (RFC 8285 one-byte form). Registering a URI twice for one kind keeps its id.
  common::Status RegisterHeaderExtension(MediaKind kind, std::string_view uri);

  // Appends `feedback` to every codec of `kind` registered so far that lacks it.
  void AddFeedback(MediaKind kind, const RtcpFeedback& feedback);

  // Codecs of a kind in registration order.
  const std::vector<RtpCodecParameters>& Codecs(MediaKind kind) const;
  // Header extensions of a kind in registration order.
  const std::vector<RtpHeaderExtensionParameters>& HeaderExtensions(MediaKind kind) const;

  // The codec of `kind` whose MIME type matches (case-insensitively, RFC 6838 section 4.2).
  std::optional<RtpCodecParameters> FindCodec(MediaKind kind, std::string_view mimeType) const;

 private:
  struct PerKind {
    std::vector<RtpCodecParameters> codecs;
    std::vector<RtpHeaderExtensionParameters> extensions;
  };

  PerKind& Of(MediaKind kind) { return kinds_[static_cast<std::size_t>(kind)]; }
  const PerKind& Of(MediaKind kind) const { return kinds_[static_cast<std::size_t>(kind)]; }
  std::optional<std::uint8_t> IdOfUri(std::string_view uri) const;
  std::optional<std::uint8_t> LowestFreeId() const;

  std::array<PerKind, 2> kinds_;
};

}  // namespace rtc::media
