#include "rtc/media/codec_registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace rtc::media {
namespace {

// RFC 8285 section 4.2: ids 1..14 fit the one-byte header form; 15 is reserved.
constexpr std::uint8_t kFirstExtensionId = 1;
constexpr std::uint8_t kLastExtensionId = 14;
// RFC 3550 section 5.1: the payload type field has seven bits.
constexpr std::uint8_t kMaxPayloadType = 127;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

common::Status CodecRegistry::RegisterCodec(MediaKind kind, RtpCodecCapability capability,
                                            std::uint8_t payloadType) {
  if (payloadType > kMaxPayloadType) return common::Fail(fmt::format("invalid payload type {}", payloadType));
  auto& codecs = Of(kind).codecs;
  if (std::ranges::any_of(codecs, [&](const auto& c) { return c.payloadType == payloadType; })) {
    return common::Fail(
        fmt::format("payload type {} already registered for {}", payloadType, MediaKindText(kind)));
  }
  codecs.push_back(RtpCodecParameters{std::move(capability), payloadType});
  return {};
}

common::Status CodecRegistry::RegisterHeaderExtension(MediaKind kind, std::string_view uri) {
  auto& extensions = Of(kind).extensions;
  if (std::ranges::any_of(extensions, [&](const auto& e) { return e.uri == uri; })) return {};
  std::optional<std::uint8_t> id = IdOfUri(uri);
  if (!id) id = LowestFreeId();
  if (!id) return common::Fail(fmt::format("no free header extension id for {}", uri));
  extensions.push_back(RtpHeaderExtensionParameters{std::string(uri), *id});
  return {};
}

void CodecRegistry::AddFeedback(MediaKind kind, const RtcpFeedback& feedback) {
  for (auto& codec : Of(kind).codecs) {
    if (!codec.capability.HasFeedback(feedback)) codec.capability.rtcpFeedback.push_back(feedback);
  }
}

const std::vector<RtpCodecParameters>& CodecRegistry::Codecs(MediaKind kind) const { return Of(kind).codecs; }

const std::vector<RtpHeaderExtensionParameters>& CodecRegistry::HeaderExtensions(MediaKind kind) const {
  return Of(kind).extensions;
}

std::optional<RtpCodecParameters> CodecRegistry::FindCodec(MediaKind kind, std::string_view mimeType) const {
  for (const auto& codec : Of(kind).codecs) {
    if (EqualsIgnoreCase(codec.capability.mimeType, mimeType)) return codec;
  }
  return std::nullopt;
}

std::optional<std::uint8_t> CodecRegistry::IdOfUri(std::string_view uri) const {
  for (const auto& perKind : kinds_) {
    for (const auto& e : perKind.extensions) {
      if (e.uri == uri) return e.id;
    }
  }
  return std::nullopt;
}

std::optional<std::uint8_t> CodecRegistry::LowestFreeId() const {
  for (std::uint8_t id = kFirstExtensionId; id <= kLastExtensionId; ++id) {
    bool taken = std::ranges::any_of(kinds_, [id](const PerKind& k) {
      return std::ranges::any_of(k.extensions, [id](const auto& e) { return e.id == id; });
    });
    if (!taken) return id;
  }
  return std::nullopt;
}

}  // namespace rtc::media
