#include "rtc/media/retransmission_buffer.hpp"

#include <fmt/format.h>

#include <cstring>

#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {

RetransmissionBuffer::RetransmissionBuffer()
    : storage_(std::make_unique<std::uint8_t[]>(kCapacity * kMaxRtpPacketSize)) {}

common::Status RetransmissionBuffer::Store(std::span<const std::uint8_t> packet, std::uint16_t sequenceNumber,
                                           std::size_t payloadSize) {
  if (payloadSize > kMaxPayloadSize) {
    return common::Fail(
        fmt::format("retransmission buffer: payload of {} bytes exceeds {}", payloadSize, kMaxPayloadSize));
  }
  if (packet.size() > kMaxRtpPacketSize) {
    return common::Fail(fmt::format("retransmission buffer: packet of {} bytes exceeds {}", packet.size(),
                                    kMaxRtpPacketSize));
  }
  if (!hasNewest_ || rtp::SequenceNewer(sequenceNumber, newest_)) {
    newest_ = sequenceNumber;
    hasNewest_ = true;
  } else if (!InWindow(sequenceNumber)) {
    return {};  // its slot belongs to a newer packet
  }
  std::size_t index = sequenceNumber % kCapacity;
  std::memcpy(SlotData(index), packet.data(), packet.size());
  slots_[index] = Slot{sequenceNumber, static_cast<std::uint16_t>(packet.size()), true};
  return {};
}

std::optional<std::size_t> RetransmissionBuffer::Find(std::uint16_t sequenceNumber,
                                                      std::span<std::uint8_t> out) const {
  if (!InWindow(sequenceNumber)) return std::nullopt;
  const Slot& slot = slots_[sequenceNumber % kCapacity];
  if (!slot.used || slot.sequenceNumber != sequenceNumber || slot.length > out.size()) return std::nullopt;
  std::memcpy(out.data(), SlotData(sequenceNumber % kCapacity), slot.length);
  return slot.length;
}

bool RetransmissionBuffer::InWindow(std::uint16_t sequenceNumber) const {
  if (!hasNewest_) return false;
  auto behind = static_cast<std::uint16_t>(newest_ - sequenceNumber);
  return behind < kCapacity;
}

}  // namespace rtc::media
