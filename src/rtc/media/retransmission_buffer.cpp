#include "rtc/media/retransmission_buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "rtc/rtp/sequence_number.hpp"

namespace rtc::media {
namespace {

constexpr std::size_t kWordSize = sizeof(std::uint64_t);

void CopyIn(std::span<std::atomic<std::uint64_t>> words, std::span<const std::uint8_t> bytes) {
  for (std::size_t offset = 0, i = 0; offset < bytes.size(); offset += kWordSize, ++i) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + offset, std::min(kWordSize, bytes.size() - offset));
    words[i].store(word, std::memory_order_relaxed);
  }
}

void CopyOut(std::span<const std::atomic<std::uint64_t>> words, std::span<std::uint8_t> bytes) {
  for (std::size_t offset = 0, i = 0; offset < bytes.size(); offset += kWordSize, ++i) {
    const std::uint64_t word = words[i].load(std::memory_order_relaxed);
    std::memcpy(bytes.data() + offset, &word, std::min(kWordSize, bytes.size() - offset));
  }
}

}  // namespace

RetransmissionBuffer::RetransmissionBuffer() : slots_(std::make_unique<Slot[]>(kCapacity)) {}

common::Status RetransmissionBuffer::CheckKeepable(std::size_t packetSize, std::size_t payloadSize) {
  if (payloadSize > kMaxPayloadSize) {
    return common::Fail(
        fmt::format("retransmission buffer: payload of {} bytes exceeds {}", payloadSize, kMaxPayloadSize));
  }
  if (packetSize > kMaxRtpPacketSize) {
    return common::Fail(
        fmt::format("retransmission buffer: packet of {} bytes exceeds {}", packetSize, kMaxRtpPacketSize));
  }
  return {};
}

common::Status RetransmissionBuffer::Store(std::span<const std::uint8_t> packet, std::uint16_t sequenceNumber,
                                           std::size_t payloadSize) {
  if (auto status = CheckKeepable(packet.size(), payloadSize); !status) return status;
  const std::uint32_t newest = newest_.load(std::memory_order_relaxed);  // only this writer changes it
  const bool isNewest = !(newest & kHasNewest) || rtp::SequenceNewer(sequenceNumber, newest & 0xffff);
  if (!isNewest && !InWindow(sequenceNumber, newest)) return {};  // its slot belongs to a newer packet

  Slot& slot = slots_[sequenceNumber % kCapacity];
  const std::uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.entry.store(
      static_cast<std::uint32_t>(sequenceNumber) << 16 | static_cast<std::uint32_t>(packet.size()),
      std::memory_order_relaxed);
  CopyIn(slot.words, packet);
  slot.version.store(version + 2, std::memory_order_release);

  if (isNewest) newest_.store(kHasNewest | sequenceNumber, std::memory_order_release);
  return {};
}

common::Status RetransmissionBuffer::Store(const rtp::RtpPacket& packet) {
  return Store(packet.raw, packet.sequenceNumber, packet.payload.size());
}

std::optional<std::size_t> RetransmissionBuffer::Find(std::uint16_t sequenceNumber,
                                                      std::span<std::uint8_t> out) const {
  if (!InWindow(sequenceNumber, newest_.load(std::memory_order_acquire))) return std::nullopt;
  const Slot& slot = slots_[sequenceNumber % kCapacity];
  const std::uint32_t before = slot.version.load(std::memory_order_acquire);
  if (before & 1) return std::nullopt;
  const std::uint32_t entry = slot.entry.load(std::memory_order_relaxed);
  const std::size_t length = entry & 0xffff;
  if (length == 0 || entry >> 16 != sequenceNumber || length > out.size()) return std::nullopt;
  CopyOut(slot.words, out.first(length));
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.version.load(std::memory_order_relaxed) != before) return std::nullopt;
  return length;
}

bool RetransmissionBuffer::InWindow(std::uint16_t sequenceNumber, std::uint32_t newest) {
  if (!(newest & kHasNewest)) return false;
  auto behind = static_cast<std::uint16_t>((newest & 0xffff) - sequenceNumber);
  return behind < kCapacity;
}

}  // namespace rtc::media
