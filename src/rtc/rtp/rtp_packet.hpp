#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>

namespace rtc::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::size_t kMaxCsrcCount = 15;
// RFC 8285 section 4.2 (one-byte elements) and 4.3 (two-byte elements; the low four bits of the
// profile are "appbits", but only the exact value 0x1000 is read as element list here).
inline constexpr std::uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteExtensionProfile = 0x1000;
// RFC 8285 section 4.2: id 15 is reserved and ends the element list.
inline constexpr std::uint8_t kOneByteTerminatorId = 15;

// One header extension element. For a profile other than the two above, the whole extension
// data is reported as a single element with id 0.
struct ExtensionElement {
  std::uint8_t id = 0;
  std::span<const std::uint8_t> data;
};

enum class ExtensionForm : std::uint8_t { kNone, kOneByte, kTwoByte, kOpaque };

// Where a video packet stands in its frame, as the stream's source found from the payload;
// ParseRtp leaves it kOther. kFrameStart: the first packet of a frame that is not a key frame.
enum class FramePart : std::uint8_t { kOther, kKeyFrameStart, kKeyFrame, kFrameStart };

// Walks the elements of an already accepted header extension; allocates nothing.
// Use as a range: for (ExtensionElement e : packet.Extensions()) ...
class ExtensionElements {
 public:
  class Iterator {
   public:
    using value_type = ExtensionElement;
    using difference_type = std::ptrdiff_t;

    Iterator() = default;
    Iterator(std::span<const std::uint8_t> area, ExtensionForm form);

    const ExtensionElement& operator*() const { return current_; }
    const ExtensionElement* operator->() const { return &current_; }
    Iterator& operator++() {
      Advance();
      return *this;
    }
    void operator++(int) { Advance(); }
    bool operator==(std::default_sentinel_t) const { return done_; }

   private:
    void Advance();

    std::span<const std::uint8_t> area_;
    std::size_t pos_ = 0;
    ExtensionForm form_ = ExtensionForm::kNone;
    ExtensionElement current_;
    bool done_ = true;
  };

  ExtensionElements(std::span<const std::uint8_t> area, ExtensionForm form) : area_(area), form_(form) {}
  Iterator begin() const { return Iterator(area_, form_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::span<const std::uint8_t> area_;
  ExtensionForm form_;
};

// One parsed RTP packet (RFC 3550 section 5.1, header extension per RFC 8285). All spans refer
// into the parsed datagram; the record is meant to be reused for every datagram.
struct RtpPacket {
  std::uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  std::uint8_t payloadType = 0;
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrcCount = 0;
  // Only the first csrcCount entries belong to the current packet.
  std::array<std::uint32_t, kMaxCsrcCount> csrc{};
  std::uint16_t extensionProfile = 0;
  ExtensionForm extensionForm = ExtensionForm::kNone;
  // From the start of the extension data to the end of the header as parsed: normally the
  // 4*length bytes of the block, shorter when an id-15 element ends the list early.
  std::span<const std::uint8_t> extensionData;
  // Bytes of header as parsed: 12 + 4*CC, plus the extension as far as its element read went.
  std::size_t headerSize = 0;
  // From the end of the header to the end of the datagram, less the padding.
  std::span<const std::uint8_t> payload;
  std::uint8_t paddingSize = 0;
  // The whole datagram as received.
  std::span<const std::uint8_t> raw;
  FramePart framePart = FramePart::kOther;

  ExtensionElements Extensions() const { return ExtensionElements(extensionData, extensionForm); }
  // Data of the first element with this id, if any.
  std::optional<std::span<const std::uint8_t>> FindExtension(std::uint8_t id) const;
};

// Parses one datagram as one RTP packet into `out`, which then refers into `datagram`.
// Rejects exactly: a datagram shorter than 12 + 4*CC; X set with fewer than 4 bytes after the
// CSRC list or a block running past the end; a one-/two-byte element whose data would end at or
// beyond the end of the datagram (or, two-byte, whose length byte would); P set with nothing
// after the header or a padding count larger than the bytes after the header. Nothing else is
// validated (any version, payload type, SSRC). On rejection `out` is left unspecified.
bool ParseRtp(std::span<const std::uint8_t> datagram, RtpPacket& out);

// The datagram as received (padding included) with SSRC and payload type replaced; marker and
// everything else kept. Returns the bytes written, 0 when `out` is too small.
std::size_t WriteRewritten(const RtpPacket& packet, std::uint32_t ssrc, std::uint8_t payloadType,
                           std::span<std::uint8_t> out);

// Replaces SSRC and payload type of the RTP packet in `packet` (at least 12 bytes), keeping the
// marker bit.
void RewriteSsrcAndPayloadType(std::span<std::uint8_t> packet, std::uint32_t ssrc, std::uint8_t payloadType);

// Builds a packet from the fields of `packet`: version, marker, payload type, sequence number,
// timestamp, SSRC, CSRC list; when `extension` is set, extensionProfile and extensionData (zero
// filled up to a 32-bit boundary); payload; and paddingSize padding bytes (P set when non-zero,
// last byte the count). Returns the bytes written, 0 when `out` is too small or the fields
// cannot be encoded.
std::size_t SerializeRtp(const RtpPacket& packet, std::span<std::uint8_t> out);

}  // namespace rtc::rtp
