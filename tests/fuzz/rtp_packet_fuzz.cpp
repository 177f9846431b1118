// RTP datagrams as they arrive from the encoder child and from viewers.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace {

constexpr std::size_t kMaxDatagram = 65536;

// Touches every byte the element walk hands out, so a span past the datagram shows under ASan.
unsigned SumElements(const rtc::rtp::RtpPacket& packet) {
  unsigned sum = 0;
  for (const rtc::rtp::ExtensionElement& element : packet.Extensions()) {
    sum += element.id;
    for (std::uint8_t b : element.data) sum += b;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDatagram) return 0;
  const std::span<const std::uint8_t> datagram(data, size);
  rtc::rtp::RtpPacket packet;
  if (!rtc::rtp::ParseRtp(datagram, packet)) return 0;

  fuzz::Require(packet.headerSize + packet.payload.size() + packet.paddingSize == datagram.size(),
                "header, payload and padding make up the datagram");
  fuzz::Require(packet.csrcCount <= rtc::rtp::kMaxCsrcCount, "CSRC count within the list");
  volatile unsigned sink = SumElements(packet);
  (void)sink;
  for (std::uint8_t id = 0; id < 16; ++id) (void)packet.FindExtension(id);

  // The rewrite keeps everything but SSRC and payload type, so it must parse back the same.
  static constexpr std::uint32_t kSsrc = 0x5eed5eed;
  static constexpr std::uint8_t kPayloadType = 96;
  std::array<std::uint8_t, kMaxDatagram> rewritten;
  const std::size_t length = rtc::rtp::WriteRewritten(packet, kSsrc, kPayloadType, rewritten);
  fuzz::Require(length == datagram.size(), "rewrite keeps the datagram size");
  rtc::rtp::RtpPacket again;
  fuzz::Require(rtc::rtp::ParseRtp(std::span(rewritten).first(length), again), "rewritten packet parses");
  fuzz::Require(again.ssrc == kSsrc && again.payloadType == kPayloadType,
                "rewrite sets SSRC and payload type");
  fuzz::Require(again.sequenceNumber == packet.sequenceNumber && again.timestamp == packet.timestamp &&
                    again.marker == packet.marker && again.headerSize == packet.headerSize &&
                    again.payload.size() == packet.payload.size(),
                "rewrite keeps the other fields");

  // Serialising the parsed fields must give a packet that parses, when it can be encoded at all.
  // The payload comes back unchanged when no zero fill was added after the extension data (an
  // id-15 element ends the header mid-word, and the fill then reads as payload).
  const std::size_t built = rtc::rtp::SerializeRtp(packet, rewritten);
  if (built > 0) {
    fuzz::Require(rtc::rtp::ParseRtp(std::span(rewritten).first(built), again), "serialised packet parses");
    fuzz::Require(again.sequenceNumber == packet.sequenceNumber && again.csrcCount == packet.csrcCount,
                  "serialised packet keeps the header fields");
    if (packet.extensionData.size() % 4 == 0) {
      fuzz::Require(std::ranges::equal(again.payload, packet.payload), "serialised packet keeps the payload");
    }
  }
  return 0;
}
