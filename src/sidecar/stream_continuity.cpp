#include "sidecar/stream_continuity.hpp"

#include <algorithm>

#include "rtc/rtp/sequence_number.hpp"

namespace sidecar {
namespace {

using rtc::rtp::Vp8Indices;

void writeSequenceNumber(std::span<std::uint8_t> datagram, std::uint16_t value) {
  datagram[2] = static_cast<std::uint8_t>(value >> 8);
  datagram[3] = static_cast<std::uint8_t>(value);
}

void writeTimestamp(std::span<std::uint8_t> datagram, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// The payload's bytes inside the datagram, writable.
std::span<std::uint8_t> payloadOf(std::span<std::uint8_t> datagram, const rtc::rtp::RtpPacket& packet) {
  return datagram.subspan(packet.headerSize, packet.payload.size());
}

// Clock ticks in `elapsed`, at least one, so the new encoder's first frame never shares the last
// frame's timestamp.
std::uint32_t ticksIn(common::Duration elapsed, std::uint32_t clockRate) {
  auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  auto ticks =
      static_cast<std::uint64_t>(std::max<std::int64_t>(nanoseconds, 0)) * clockRate / 1'000'000'000u;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(ticks, 1));
}

}  // namespace

void StreamContinuity::Apply(std::span<std::uint8_t> datagram, rtc::rtp::RtpPacket& packet,
                             common::TimePoint now) {
  std::optional<Vp8Indices> indices;
  if (vp8_) indices = rtc::rtp::ReadVp8Indices(packet.payload);
  if (rebasePending_) {
    rebasePending_ = false;
    if (forwarded_) Rebase(packet, indices, now);
  }
  if (rewriting_) {
    RewriteHeader(datagram, packet);
    indices = RewriteVp8(datagram, packet, indices);
  }
  Remember(packet, indices, now);
}

void StreamContinuity::Rebase(const rtc::rtp::RtpPacket& first, const std::optional<Vp8Indices>& indices,
                              common::TimePoint now) {
  rewriting_ = true;
  offsets_ = Offsets{};
  offsets_.sequence = static_cast<std::uint16_t>(lastSequence_ + 1 - first.sequenceNumber);
  offsets_.timestamp = lastTimestamp_ + ticksIn(now - lastForwardedAt_, clockRate_) - first.timestamp;
  if (!indices) return;
  if (indices->pictureId && lastPictureId_) {
    offsets_.pictureId = static_cast<std::uint16_t>(*lastPictureId_ + 1 - *indices->pictureId);
  }
  if (indices->tl0PicIdx && lastTl0PicIdx_) {
    offsets_.tl0PicIdx = static_cast<std::uint8_t>(*lastTl0PicIdx_ + 1 - *indices->tl0PicIdx);
  }
  if (indices->keyIdx && lastKeyIdx_)
    offsets_.keyIdx = static_cast<std::uint8_t>(*lastKeyIdx_ + 1 - *indices->keyIdx);
}

void StreamContinuity::RewriteHeader(std::span<std::uint8_t> datagram, rtc::rtp::RtpPacket& packet) const {
  packet.sequenceNumber = static_cast<std::uint16_t>(packet.sequenceNumber + offsets_.sequence);
  packet.timestamp += offsets_.timestamp;
  writeSequenceNumber(datagram, packet.sequenceNumber);
  writeTimestamp(datagram, packet.timestamp);
}

std::optional<Vp8Indices> StreamContinuity::RewriteVp8(std::span<std::uint8_t> datagram,
                                                       const rtc::rtp::RtpPacket& packet,
                                                       std::optional<Vp8Indices> indices) const {
  if (!indices) return indices;
  if (indices->pictureId) {
    std::uint16_t mask =
        indices->longPictureId ? rtc::rtp::kVp8LongPictureIdMask : rtc::rtp::kVp8ShortPictureIdMask;
    indices->pictureId = static_cast<std::uint16_t>((*indices->pictureId + offsets_.pictureId) & mask);
  }
  if (indices->tl0PicIdx)
    indices->tl0PicIdx = static_cast<std::uint8_t>(*indices->tl0PicIdx + offsets_.tl0PicIdx);
  if (indices->keyIdx) {
    indices->keyIdx =
        static_cast<std::uint8_t>((*indices->keyIdx + offsets_.keyIdx) & rtc::rtp::kVp8KeyIdxMask);
  }
  (void)rtc::rtp::WriteVp8Indices(payloadOf(datagram, packet), *indices);
  return indices;
}

void StreamContinuity::Remember(const rtc::rtp::RtpPacket& packet, const std::optional<Vp8Indices>& indices,
                                common::TimePoint now) {
  if (forwarded_ && !rtc::rtp::SequenceNewer(packet.sequenceNumber, lastSequence_)) return;
  forwarded_ = true;
  lastSequence_ = packet.sequenceNumber;
  lastTimestamp_ = packet.timestamp;
  lastForwardedAt_ = now;
  if (!indices) return;
  if (indices->pictureId) lastPictureId_ = indices->pictureId;
  if (indices->tl0PicIdx) lastTl0PicIdx_ = indices->tl0PicIdx;
  if (indices->keyIdx) lastKeyIdx_ = indices->keyIdx;
}

}  // namespace sidecar
