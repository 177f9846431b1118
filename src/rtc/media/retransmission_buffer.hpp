#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "rtc/media/rtp_transport.hpp"

namespace rtc::media {

// The last packets sent on one stream, kept for RFC 4585 generic NACK retransmission, indexed by
// sequence number. All slots are allocated up front; storing and finding allocate nothing.
// Not synchronised: its owner guards it.
class RetransmissionBuffer {
 public:
  // Packets kept per stream; a power of two that divides 2^16, so a sequence number keeps its
  // slot across the 65535 -> 0 wrap.
  static constexpr std::size_t kCapacity = 1024;
  // The largest payload a slot keeps (a 1500-byte packet less 40 bytes of IP/UDP/RTP headers).
  static constexpr std::size_t kMaxPayloadSize = 1460;

  RetransmissionBuffer();

  // Keeps `packet` (the bytes as sent) under `sequenceNumber`. Fails for a payload over
  // kMaxPayloadSize or a packet over kMaxRtpPacketSize; the caller must then not send it.
  // A packet older than the kept window is not kept, without error.
  common::Status Store(std::span<const std::uint8_t> packet, std::uint16_t sequenceNumber,
                       std::size_t payloadSize);

  // Copies the kept packet with `sequenceNumber` into `out` and returns its length; nullopt when
  // it is not among the last kCapacity sequence numbers or `out` is too small.
  std::optional<std::size_t> Find(std::uint16_t sequenceNumber, std::span<std::uint8_t> out) const;

 private:
  struct Slot {
    std::uint16_t sequenceNumber = 0;
    std::uint16_t length = 0;
    bool used = false;
  };

  std::uint8_t* SlotData(std::size_t index) const { return storage_.get() + index * kMaxRtpPacketSize; }
  bool InWindow(std::uint16_t sequenceNumber) const;

  std::unique_ptr<std::uint8_t[]> storage_;
  std::array<Slot, kCapacity> slots_{};
  std::uint16_t newest_ = 0;
  bool hasNewest_ = false;
};

}  // namespace rtc::media
