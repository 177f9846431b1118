#include "rtc/rtcp/source_description.hpp"

namespace rtc::rtcp {

namespace {

constexpr std::uint8_t kSdesEnd = 0;

// SSRC, the items, and the null octets that end the list and pad the chunk to 32 bits.
std::size_t ChunkSize(const SdesChunk& c) {
  const std::size_t items = c.cname.empty() ? 0 : 2 + c.cname.size();
  return (4 + items + 4) / 4 * 4;
}

// Reads one chunk at the reader's position; false when it runs past the packet body.
bool ReadChunk(common::ByteReader& r, SdesChunk& chunk) {
  const std::size_t start = r.Position();
  std::optional<std::uint32_t> ssrc = r.U32();
  if (!ssrc) return false;
  chunk = {*ssrc, {}};
  for (;;) {
    std::optional<std::uint8_t> type = r.U8();
    if (!type) return false;
    if (*type == kSdesEnd) break;
    std::optional<std::uint8_t> length = r.U8();
    if (!length) return false;
    std::optional<std::span<const std::uint8_t>> text = r.Bytes(*length);
    if (!text) return false;
    if (*type == kSdesCname && chunk.cname.empty()) {
      chunk.cname = std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
    }
  }
  const std::size_t used = r.Position() - start;
  return r.Skip((4 - used % 4) % 4);
}

}  // namespace

SourceDescription SourceDescription::WithCname(std::uint32_t ssrc, std::string_view cname) {
  SourceDescription sdes;
  sdes.chunks[0] = {ssrc, cname};
  sdes.chunkCount = 1;
  return sdes;
}

std::optional<SourceDescription> SourceDescription::Parse(const PacketView& packet) {
  if (packet.header.packetType != static_cast<std::uint8_t>(PacketType::kSourceDescription)) {
    return std::nullopt;
  }
  SourceDescription sdes;
  common::ByteReader r(packet.body);
  for (std::size_t i = 0; i < packet.header.count; ++i) {
    if (!ReadChunk(r, sdes.chunks[i])) return std::nullopt;
  }
  sdes.chunkCount = packet.header.count;
  return sdes;
}

std::size_t SourceDescription::Size() const {
  std::size_t size = kCommonHeaderSize;
  for (const SdesChunk& c : Chunks()) size += ChunkSize(c);
  return size;
}

std::size_t SourceDescription::Write(std::span<std::uint8_t> out) const {
  if (chunkCount > kMaxCount) return 0;
  for (const SdesChunk& c : Chunks()) {
    if (c.cname.size() > kMaxSdesTextSize) return 0;
  }
  common::ByteWriter w(out);
  WriteCommonHeader(HeaderFor(PacketType::kSourceDescription, chunkCount, Size()), w);
  for (const SdesChunk& c : Chunks()) {
    const std::size_t start = w.Position();
    w.U32(c.ssrc);
    if (!c.cname.empty()) {
      w.U8(kSdesCname);
      w.U8(static_cast<std::uint8_t>(c.cname.size()));
      w.Bytes(std::span(reinterpret_cast<const std::uint8_t*>(c.cname.data()), c.cname.size()));
    }
    w.Zeros(ChunkSize(c) - (w.Position() - start));
  }
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtcp
