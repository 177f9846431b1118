#include "rtc/media/key_frame_thinning.hpp"

#include "rtc/rtp/vp8_payload_descriptor.hpp"

namespace rtc::media {
namespace {

constexpr std::uint8_t kStart = 0x10;       // S of the payload descriptor
constexpr std::uint8_t kPartition = 0x07;   // PID
constexpr std::uint8_t kInterFrame = 0x01;  // P of the VP8 payload header (RFC 7741 section 4.3)

// The 16 bits of an entry's index it carries, its first number, and the two shifts (15 bits of
// picture ID suffice for either width).
std::uint64_t PackEntry(std::uint64_t index, std::uint16_t firstSent, ThinningShifts::Shift shift) {
  return (index & 0xffff) << 48 | std::uint64_t{firstSent} << 32 |
         std::uint64_t{shift.sequenceNumbers} << 16 | (shift.pictureIds & 0x7fffu);
}

}  // namespace

std::string_view VideoModeText(VideoMode mode) {
  return mode == VideoMode::kKeyFrames ? "audio+keyframes" : "full";
}

rtp::FramePart Vp8FrameParts::Classify(const rtp::RtpPacket& packet) {
  const auto payload = packet.payload;
  // The payload header's first byte follows the descriptor.
  const auto descriptor = rtp::Vp8DescriptorSize(payload);
  if (descriptor && *descriptor < payload.size() && (payload[0] & kStart) != 0 &&
      (payload[0] & kPartition) == 0) {
    inKeyFrame_ = (payload[*descriptor] & kInterFrame) == 0;
    keyFrameTimestamp_ = packet.timestamp;
    return inKeyFrame_ ? rtp::FramePart::kKeyFrameStart : rtp::FramePart::kFrameStart;
  }
  if (inKeyFrame_ && packet.timestamp == keyFrameTimestamp_) return rtp::FramePart::kKeyFrame;
  return rtp::FramePart::kOther;
}

void ThinningShifts::Record(std::uint16_t firstSent, Shift shift) {
  const std::uint64_t index = recorded_.load(std::memory_order_relaxed);
  entries_[index % kEntries].store(PackEntry(index, firstSent, shift), std::memory_order_relaxed);
  recorded_.store(index + 1, std::memory_order_release);
}

std::optional<ThinningShifts::Shift> ThinningShifts::Find(std::uint16_t sent) const {
  const std::uint64_t recorded = recorded_.load(std::memory_order_acquire);
  const std::uint64_t oldest = recorded > kEntries ? recorded - kEntries : 0;
  for (std::uint64_t index = recorded; index-- > oldest;) {
    const std::uint64_t entry = entries_[index % kEntries].load(std::memory_order_relaxed);
    if ((entry >> 48) != (index & 0xffff)) return std::nullopt;  // overwritten since `recorded` was read
    const auto firstSent = static_cast<std::uint16_t>(entry >> 32);
    if (static_cast<std::int16_t>(static_cast<std::uint16_t>(sent - firstSent)) < 0) continue;
    return Shift{static_cast<std::uint16_t>(entry >> 16), static_cast<std::uint16_t>(entry & 0x7fff)};
  }
  // Older than every entry: unshifted while the first entry is still kept, else forgotten.
  if (oldest == 0) return Shift{};
  return std::nullopt;
}

std::optional<KeyFrameThinning::Renumbering> KeyFrameThinning::Next(const rtp::RtpPacket& packet,
                                                                    VideoMode wanted) {
  const bool atSwitch = packet.framePart == rtp::FramePart::kKeyFrameStart ||
                        (wanted == VideoMode::kKeyFrames && packet.framePart == rtp::FramePart::kFrameStart);
  if (wanted != mode_ && atSwitch) mode_ = wanted;
  const bool inKeyFrame =
      packet.framePart == rtp::FramePart::kKeyFrameStart || packet.framePart == rtp::FramePart::kKeyFrame;
  if (mode_ == VideoMode::kKeyFrames && !inKeyFrame) {
    Skip(packet);
    return std::nullopt;
  }
  const auto sent = static_cast<std::uint16_t>(packet.sequenceNumber - skippedPackets_);
  if (skipping_) {
    skipping_ = false;
    shifts_->Record(sent, {skippedPackets_, skippedFrames_});
  }
  return Renumbering{sent, skippedFrames_};
}

void KeyFrameThinning::Skip(const rtp::RtpPacket& packet) {
  if (!skipping_ || packet.timestamp != lastSkippedTimestamp_) ++skippedFrames_;
  skipping_ = true;
  skippedAny_ = true;
  lastSkippedTimestamp_ = packet.timestamp;
  ++skippedPackets_;
}

void ApplyRenumbering(std::span<std::uint8_t> copy, std::size_t payloadAndPadding,
                      const KeyFrameThinning::Renumbering& renumbering) {
  copy[2] = static_cast<std::uint8_t>(renumbering.sequenceNumber >> 8);
  copy[3] = static_cast<std::uint8_t>(renumbering.sequenceNumber);
  if (renumbering.pictureIdShift == 0 || payloadAndPadding > copy.size()) return;
  const auto payload = copy.last(payloadAndPadding);
  auto indices = rtp::ReadVp8Indices(payload);
  if (!indices || !indices->pictureId) return;
  // Written back masked to the descriptor's own width, 7 or 15 bits.
  indices->pictureId = static_cast<std::uint16_t>(*indices->pictureId - renumbering.pictureIdShift);
  (void)rtp::WriteVp8Indices(payload, *indices);
}

}  // namespace rtc::media
