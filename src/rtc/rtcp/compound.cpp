#include "rtc/rtcp/compound.hpp"

namespace rtc::rtcp {

std::size_t ParseCompound(std::span<const std::uint8_t> datagram, std::span<PacketView> out) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < datagram.size()) {
    std::span<const std::uint8_t> rest = datagram.subspan(pos);
    std::optional<CommonHeader> header = ParseCommonHeader(rest);
    if (!header || header->version != kRtcpVersion) return 0;
    const std::size_t size = header->PacketSize();
    if (size > rest.size() || count == out.size()) return 0;
    std::span<const std::uint8_t> bytes = rest.first(size);
    std::size_t body_end = size;
    if (header->padding) {
      const std::uint8_t padding = bytes[size - 1];
      if (padding == 0 || padding > size - kCommonHeaderSize) return 0;
      body_end -= padding;
    }
    out[count++] = {*header, bytes, bytes.subspan(kCommonHeaderSize, body_end - kCommonHeaderSize)};
    pos += size;
  }
  return count;
}

std::size_t SerializeCompound(std::span<const Packet> packets, std::span<std::uint8_t> out) {
  std::size_t pos = 0;
  for (const Packet& packet : packets) {
    const std::size_t written = std::visit([&](const auto& p) { return p.Write(out.subspan(pos)); }, packet);
    if (written == 0) return 0;
    pos += written;
  }
  return pos;
}

}  // namespace rtc::rtcp
