#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "rtc/media/rtp_transport.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {

// The last packets sent on one stream, kept for RFC 4585 generic NACK retransmission, indexed by
// sequence number. One buffer serves every connection that sends the stream: each connection
// is sent the same sequence numbers and payload, only SSRC and payload type differ, and those
// are rewritten per connection on resend. All slots are allocated up front; storing and finding
// allocate nothing.
//
// Threads: one writer at a time (the stream's source) stores; any number of readers find at the
// same time. Each slot is a sequence lock: a reader copies it and keeps the copy only when no
// store touched the slot meanwhile, so a store never waits for a reader.
class RetransmissionBuffer {
 public:
  // Packets kept per stream; a power of two that divides 2^16, so a sequence number keeps its
  // slot across the 65535 -> 0 wrap.
  static constexpr std::size_t kCapacity = 1024;
  // The largest payload a slot keeps: that of the largest packet a track sends, behind the fixed
  // RTP header.
  static constexpr std::size_t kMaxPayloadSize = kMaxRtpPacketSize - rtp::kFixedHeaderSize;

  RetransmissionBuffer();

  // Fails for a payload over kMaxPayloadSize or a packet over kMaxRtpPacketSize: such a packet
  // cannot be kept, so a connection that promised retransmission must not send it.
  static common::Status CheckKeepable(std::size_t packetSize, std::size_t payloadSize);

  // Keeps `packet` (the bytes as sent, up to SSRC and payload type) under `sequenceNumber`.
  // Fails as CheckKeepable does. A packet older than the kept window is not kept, without error.
  common::Status Store(std::span<const std::uint8_t> packet, std::uint16_t sequenceNumber,
                       std::size_t payloadSize);
  // The parsed packet as received: its datagram, sequence number and payload length.
  common::Status Store(const rtp::RtpPacket& packet);

  // Copies the kept packet with `sequenceNumber` into `out` and returns its length; nullopt when
  // it is not among the last kCapacity sequence numbers, `out` is too small, or a store replaced
  // it while it was being copied.
  std::optional<std::size_t> Find(std::uint16_t sequenceNumber, std::span<std::uint8_t> out) const;

 private:
  static constexpr std::size_t kWordsPerSlot = (kMaxRtpPacketSize + 7) / 8;
  // The newest stored sequence number sits in the low 16 bits of newest_; this bit says one is.
  static constexpr std::uint32_t kHasNewest = 1u << 16;

  // Every field is atomic so that a reader racing a store reads stale or torn bytes, which the
  // version check then discards, instead of racing in the language's sense.
  struct Slot {
    std::atomic<std::uint32_t> version{0};  // odd while a store is under way
    std::atomic<std::uint32_t> entry{0};    // sequence number << 16 | length; length 0: empty
    std::array<std::atomic<std::uint64_t>, kWordsPerSlot> words{};
  };

  static bool InWindow(std::uint16_t sequenceNumber, std::uint32_t newest);

  std::unique_ptr<Slot[]> slots_;
  std::atomic<std::uint32_t> newest_{0};
};

}  // namespace rtc::media
