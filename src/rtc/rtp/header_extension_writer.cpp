#include "rtc/rtp/header_extension_writer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::rtp {
namespace {

constexpr std::size_t kBlockHeaderSize = 4;
constexpr std::uint8_t kExtensionBit = 0x10;
constexpr std::size_t kMaxElementData = 16;

std::size_t RoundUpToWord(std::size_t n) { return (n + 3) / 4 * 4; }

std::uint16_t LoadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void StoreU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Opens `size` bytes at `at` by moving the rest of the packet up; the caller has checked room.
void OpenGap(std::span<std::uint8_t> buffer, std::size_t length, std::size_t at, std::size_t size) {
  std::memmove(buffer.data() + at + size, buffer.data() + at, length - at);
}

std::size_t WriteElement(std::uint8_t* at, std::uint8_t id, std::span<const std::uint8_t> data) {
  at[0] = static_cast<std::uint8_t>(id << 4 | (data.size() - 1));
  std::memcpy(at + 1, data.data(), data.size());
  return 1 + data.size();
}

// Within a one-byte block's elements: where the element with `id` starts (if any) and where the
// elements end (the padding after them may be reused). nullopt when the block cannot be walked
// safely: an element running past the block, or the reserved id 15.
struct BlockLayout {
  std::optional<std::size_t> existing;
  std::size_t used = 0;
};

std::optional<BlockLayout> WalkOneByteBlock(std::span<const std::uint8_t> block, std::uint8_t id) {
  BlockLayout layout;
  std::size_t pos = 0;
  while (pos < block.size()) {
    const std::uint8_t head = block[pos];
    if (head == 0) {  // padding between or after elements
      ++pos;
      continue;
    }
    const std::uint8_t elementId = head >> 4;
    const std::size_t size = (head & 0x0f) + 1u;
    if (elementId == kOneByteTerminatorId || pos + 1 + size > block.size()) return std::nullopt;
    if (elementId == id) layout.existing = pos;
    pos += 1 + size;
    layout.used = pos;
  }
  return layout;
}

std::size_t AddBlock(std::span<std::uint8_t> buffer, std::size_t length, std::size_t at, std::uint8_t id,
                     std::span<const std::uint8_t> data) {
  const std::size_t elements = RoundUpToWord(1 + data.size());
  const std::size_t grown = kBlockHeaderSize + elements;
  if (length + grown > buffer.size()) return length;
  OpenGap(buffer, length, at, grown);
  std::uint8_t* block = buffer.data() + at;
  StoreU16(block, kOneByteExtensionProfile);
  StoreU16(block + 2, static_cast<std::uint16_t>(elements / 4));
  const std::size_t written = WriteElement(block + kBlockHeaderSize, id, data);
  std::memset(block + kBlockHeaderSize + written, 0, elements - written);
  buffer[0] |= kExtensionBit;
  return length + grown;
}

std::size_t ExtendBlock(std::span<std::uint8_t> buffer, std::size_t length, std::size_t at, std::uint8_t id,
                        std::span<const std::uint8_t> data) {
  std::uint8_t* header = buffer.data() + at;
  const std::size_t blockSize = std::size_t{LoadU16(header + 2)} * 4;
  const std::size_t dataStart = at + kBlockHeaderSize;
  if (dataStart + blockSize > length) return length;
  const auto layout = WalkOneByteBlock(std::span(buffer).subspan(dataStart, blockSize), id);
  if (!layout) return length;
  if (layout->existing) {
    const std::size_t existingSize = (buffer[dataStart + *layout->existing] & 0x0f) + 1u;
    if (existingSize != data.size()) return length;
    WriteElement(buffer.data() + dataStart + *layout->existing, id, data);
    return length;
  }
  const std::size_t needed = layout->used + 1 + data.size();
  const std::size_t grown = needed > blockSize ? RoundUpToWord(needed - blockSize) : 0;
  if (length + grown > buffer.size() || (blockSize + grown) / 4 > 0xffff) return length;
  if (grown > 0) {
    OpenGap(buffer, length, dataStart + blockSize, grown);
    StoreU16(header + 2, static_cast<std::uint16_t>((blockSize + grown) / 4));
  }
  const std::size_t written = WriteElement(buffer.data() + dataStart + layout->used, id, data);
  const std::size_t rest = blockSize + grown - layout->used - written;
  std::memset(buffer.data() + dataStart + layout->used + written, 0, rest);
  return length + grown;
}

}  // namespace

std::size_t AddOneByteExtension(std::span<std::uint8_t> buffer, std::size_t length, std::uint8_t id,
                                std::span<const std::uint8_t> data) {
  if (id == 0 || id >= kOneByteTerminatorId || data.empty() || data.size() > kMaxElementData) return length;
  if (length < kFixedHeaderSize || length > buffer.size()) return length;
  const std::size_t headerEnd = kFixedHeaderSize + std::size_t{buffer[0] & 0x0fu} * 4;
  if ((buffer[0] & kExtensionBit) == 0) {
    return headerEnd <= length ? AddBlock(buffer, length, headerEnd, id, data) : length;
  }
  if (headerEnd + kBlockHeaderSize > length) return length;
  if (LoadU16(buffer.data() + headerEnd) != kOneByteExtensionProfile) return length;
  return ExtendBlock(buffer, length, headerEnd, id, data);
}

}  // namespace rtc::rtp
