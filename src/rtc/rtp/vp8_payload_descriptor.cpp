#include "rtc/rtp/vp8_payload_descriptor.hpp"

#include <cstddef>

namespace rtc::rtp {
namespace {

constexpr std::uint8_t kExtendedBit = 0x80;       // X
constexpr std::uint8_t kPictureIdBit = 0x80;      // I
constexpr std::uint8_t kTl0PicIdxBit = 0x40;      // L
constexpr std::uint8_t kTidBit = 0x20;            // T
constexpr std::uint8_t kKeyIdxBit = 0x10;         // K
constexpr std::uint8_t kLongPictureIdBit = 0x80;  // M

// Where each index lives inside the descriptor.
struct Layout {
  std::optional<std::size_t> pictureId;
  bool longPictureId = false;
  std::optional<std::size_t> tl0PicIdx;
  std::optional<std::size_t> tidKeyIdx;
  bool keyIdx = false;
  std::size_t size = 1;  // of the whole descriptor
};

std::optional<Layout> LayoutOf(std::span<const std::uint8_t> payload) {
  Layout layout;
  if (payload.empty()) return std::nullopt;
  if ((payload[0] & kExtendedBit) == 0) return layout;
  if (payload.size() < 2) return std::nullopt;
  const std::uint8_t flags = payload[1];
  std::size_t pos = 2;
  if (flags & kPictureIdBit) {
    if (pos >= payload.size()) return std::nullopt;
    layout.pictureId = pos;
    layout.longPictureId = (payload[pos] & kLongPictureIdBit) != 0;
    pos += layout.longPictureId ? 2 : 1;
  }
  if (flags & kTl0PicIdxBit) layout.tl0PicIdx = pos++;
  if (flags & (kTidBit | kKeyIdxBit)) {
    layout.tidKeyIdx = pos++;
    layout.keyIdx = (flags & kKeyIdxBit) != 0;
  }
  if (pos > payload.size()) return std::nullopt;
  layout.size = pos;
  return layout;
}

}  // namespace

std::optional<std::size_t> Vp8DescriptorSize(std::span<const std::uint8_t> payload) {
  auto layout = LayoutOf(payload);
  if (!layout) return std::nullopt;
  return layout->size;
}

std::optional<Vp8Indices> ReadVp8Indices(std::span<const std::uint8_t> payload) {
  auto layout = LayoutOf(payload);
  if (!layout) return std::nullopt;
  Vp8Indices indices;
  if (layout->pictureId) {
    std::size_t at = *layout->pictureId;
    indices.longPictureId = layout->longPictureId;
    indices.pictureId = layout->longPictureId
                            ? static_cast<std::uint16_t>((payload[at] & 0x7f) << 8 | payload[at + 1])
                            : static_cast<std::uint16_t>(payload[at] & 0x7f);
  }
  if (layout->tl0PicIdx) indices.tl0PicIdx = payload[*layout->tl0PicIdx];
  if (layout->keyIdx) indices.keyIdx = payload[*layout->tidKeyIdx] & kVp8KeyIdxMask;
  return indices;
}

bool WriteVp8Indices(std::span<std::uint8_t> payload, const Vp8Indices& indices) {
  auto layout = LayoutOf(payload);
  if (!layout) return false;
  if (layout->pictureId && indices.pictureId) {
    std::size_t at = *layout->pictureId;
    if (layout->longPictureId) {
      std::uint16_t id = *indices.pictureId & kVp8LongPictureIdMask;
      payload[at] = static_cast<std::uint8_t>(kLongPictureIdBit | id >> 8);
      payload[at + 1] = static_cast<std::uint8_t>(id);
    } else {
      payload[at] = static_cast<std::uint8_t>(*indices.pictureId & kVp8ShortPictureIdMask);
    }
  }
  if (layout->tl0PicIdx && indices.tl0PicIdx) payload[*layout->tl0PicIdx] = *indices.tl0PicIdx;
  if (layout->keyIdx && indices.keyIdx) {
    std::uint8_t& byte = payload[*layout->tidKeyIdx];
    byte = static_cast<std::uint8_t>((byte & ~kVp8KeyIdxMask) | (*indices.keyIdx & kVp8KeyIdxMask));
  }
  return true;
}

}  // namespace rtc::rtp
