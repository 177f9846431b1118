#include "rtc/rtp/rtp_packet.hpp"

#include <cstring>

#include "common/bytes.hpp"

namespace rtc::rtp {

namespace {

using common::ByteReader;
using common::ByteWriter;

// Reads the element list of a one-byte (RFC 8285 4.2) or two-byte (4.3) extension starting at
// `pos` while the position lies before `block_end`. Returns the position where the read stopped
// (the end of the header), or nullopt when an element runs to or past the end of the datagram.
std::optional<std::size_t> WalkElements(std::span<const std::uint8_t> d, std::size_t pos,
                                        std::size_t block_end, ExtensionForm form) {
  const std::size_t size = d.size();
  while (pos < block_end) {
    const std::uint8_t first = d[pos];
    if (first == 0) {  // padding between elements
      ++pos;
      continue;
    }
    std::size_t length = 0;
    if (form == ExtensionForm::kOneByte) {
      ++pos;
      if ((first >> 4) == kOneByteTerminatorId) return pos;
      length = (first & 0x0f) + 1u;
    } else {
      if (pos + 1 >= size) return std::nullopt;  // the length byte is missing
      length = d[pos + 1];
      pos += 2;
    }
    // Each element must be followed by at least one more byte of the datagram.
    if (pos + length >= size) return std::nullopt;
    pos += length;
  }
  return pos;
}

ExtensionForm FormOf(std::uint16_t profile) {
  if (profile == kOneByteExtensionProfile) return ExtensionForm::kOneByte;
  if (profile == kTwoByteExtensionProfile) return ExtensionForm::kTwoByte;
  return ExtensionForm::kOpaque;
}

}  // namespace

ExtensionElements::Iterator::Iterator(std::span<const std::uint8_t> area, ExtensionForm form)
    : area_(area), form_(form), done_(false) {
  Advance();
}

// The area was checked by ParseRtp, so the bounds tests here only guard against misuse.
void ExtensionElements::Iterator::Advance() {
  if (form_ == ExtensionForm::kNone) {
    done_ = true;
    return;
  }
  if (form_ == ExtensionForm::kOpaque) {
    if (pos_ != 0) {
      done_ = true;
      return;
    }
    current_ = {0, area_};
    pos_ = area_.size() + 1;
    return;
  }
  while (pos_ < area_.size() && area_[pos_] == 0) ++pos_;
  if (pos_ >= area_.size()) {
    done_ = true;
    return;
  }
  const std::uint8_t first = area_[pos_];
  std::size_t start = 0;
  std::size_t length = 0;
  if (form_ == ExtensionForm::kOneByte) {
    if ((first >> 4) == kOneByteTerminatorId) {
      done_ = true;
      return;
    }
    start = pos_ + 1;
    length = (first & 0x0f) + 1u;
    current_.id = first >> 4;
  } else {
    if (pos_ + 1 >= area_.size()) {
      done_ = true;
      return;
    }
    start = pos_ + 2;
    length = area_[pos_ + 1];
    current_.id = first;
  }
  if (start + length > area_.size()) {
    done_ = true;
    return;
  }
  current_.data = area_.subspan(start, length);
  pos_ = start + length;
}

std::optional<std::span<const std::uint8_t>> RtpPacket::FindExtension(std::uint8_t id) const {
  for (const ExtensionElement& e : Extensions()) {
    if (e.id == id) return e.data;
  }
  return std::nullopt;
}

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                           timestamp                           |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |           synchronization source (SSRC) identifier            |
// +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// |            contributing source (CSRC) identifiers             |
// |                             ....                              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |      defined by profile       |           length              |
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// |                        header extension                       |
// |                             ....                              |
// RFC 3550 section 5.1 and 5.3.1; the extension elements follow RFC 8285:
// one-byte form (profile 0xBEDE)    | ID (4) | L-1 (4) | data ... |
// two-byte form (profile 0x1000)    | ID (8) | L (8)   | data ... |
bool ParseRtp(std::span<const std::uint8_t> datagram, RtpPacket& out) {
  const std::size_t size = datagram.size();
  if (size < kFixedHeaderSize) return false;
  const std::uint8_t b0 = datagram[0];
  const std::uint8_t b1 = datagram[1];
  const std::uint8_t cc = b0 & 0x0f;
  std::size_t pos = kFixedHeaderSize + 4u * cc;
  if (size < pos) return false;

  out.raw = datagram;
  out.framePart = FramePart::kOther;
  out.version = b0 >> 6;
  out.padding = (b0 & 0x20) != 0;
  out.extension = (b0 & 0x10) != 0;
  out.csrcCount = cc;
  out.marker = (b1 & 0x80) != 0;
  out.payloadType = b1 & 0x7f;
  const std::uint8_t* p = datagram.data();
  out.sequenceNumber = ByteReader::LoadU16(p + 2);
  out.timestamp = ByteReader::LoadU32(p + 4);
  out.ssrc = ByteReader::LoadU32(p + 8);
  for (std::size_t i = 0; i < cc; ++i) out.csrc[i] = ByteReader::LoadU32(p + kFixedHeaderSize + 4 * i);

  out.extensionProfile = 0;
  out.extensionForm = ExtensionForm::kNone;
  out.extensionData = {};
  if (out.extension) {
    if (size - pos < 4) return false;
    out.extensionProfile = ByteReader::LoadU16(p + pos);
    const std::size_t block_length = 4u * ByteReader::LoadU16(p + pos + 2);
    const std::size_t data_start = pos + 4;
    if (block_length > size - data_start) return false;
    const std::size_t block_end = data_start + block_length;
    out.extensionForm = FormOf(out.extensionProfile);
    if (out.extensionForm == ExtensionForm::kOpaque) {
      pos = block_end;
    } else {
      std::optional<std::size_t> stop = WalkElements(datagram, data_start, block_end, out.extensionForm);
      if (!stop) return false;
      pos = *stop;
    }
    out.extensionData = datagram.subspan(data_start, pos - data_start);
  }
  out.headerSize = pos;

  std::size_t payload_end = size;
  out.paddingSize = 0;
  if (out.padding) {
    if (size == pos) return false;
    const std::uint8_t count = datagram[size - 1];
    if (count > size - pos) return false;
    out.paddingSize = count;
    payload_end -= count;
  }
  out.payload = datagram.subspan(pos, payload_end - pos);
  return true;
}

std::size_t WriteRewritten(const RtpPacket& packet, std::uint32_t ssrc, std::uint8_t payloadType,
                           std::span<std::uint8_t> out) {
  const std::size_t size = packet.raw.size();
  if (size < kFixedHeaderSize || out.size() < size) return 0;
  std::memcpy(out.data(), packet.raw.data(), size);
  RewriteSsrcAndPayloadType(out.first(size), ssrc, payloadType);
  return size;
}

void RewriteSsrcAndPayloadType(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint8_t payloadType) {
  packet[1] = static_cast<std::uint8_t>((packet[1] & 0x80) | (payloadType & 0x7f));
  ByteWriter::StoreU32(packet.data() + 8, ssrc);
}

std::size_t SerializeRtp(const RtpPacket& packet, std::span<std::uint8_t> out) {
  if (packet.csrcCount > kMaxCsrcCount || packet.payloadType > 0x7f || packet.version > 3) return 0;
  const std::size_t ext_words = (packet.extensionData.size() + 3) / 4;
  if (packet.extension && ext_words > 0xffff) return 0;
  const bool padded = packet.paddingSize > 0;

  ByteWriter w(out);
  w.U8(static_cast<std::uint8_t>(packet.version << 6 | (padded ? 0x20 : 0) | (packet.extension ? 0x10 : 0) |
                                 packet.csrcCount));
  w.U8(static_cast<std::uint8_t>((packet.marker ? 0x80 : 0) | packet.payloadType));
  w.U16(packet.sequenceNumber);
  w.U32(packet.timestamp);
  w.U32(packet.ssrc);
  for (std::size_t i = 0; i < packet.csrcCount; ++i) w.U32(packet.csrc[i]);
  if (packet.extension) {
    w.U16(packet.extensionProfile);
    w.U16(static_cast<std::uint16_t>(ext_words));
    w.Bytes(packet.extensionData);
    w.Zeros(ext_words * 4 - packet.extensionData.size());
  }
  w.Bytes(packet.payload);
  if (padded) {
    w.Zeros(packet.paddingSize - 1u);
    w.U8(packet.paddingSize);
  }
  return w.Ok() ? w.Position() : 0;
}

}  // namespace rtc::rtp
