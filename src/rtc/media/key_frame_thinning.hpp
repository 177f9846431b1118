#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {

// What a viewer's video track sends: every packet, or only the packets of key frames (a picture
// per group of pictures, for a viewer whose path cannot take the whole stream; its audio is sent
// in full either way).
enum class VideoMode : std::uint8_t { kFull = 0, kKeyFrames = 1 };

inline constexpr std::array<VideoMode, 2> kVideoModes = {VideoMode::kFull, VideoMode::kKeyFrames};

// "full" or "audio+keyframes".
std::string_view VideoModeText(VideoMode mode);

// Finds where each packet of a VP8 stream stands in its frame (RFC 7741 section 4): a frame
// starts with the packet whose descriptor has S set and partition index 0; the VP8 payload header
// that follows it says by its P bit (0) that the frame is a key frame. Later packets of a frame
// share its first packet's timestamp. One per stream, fed every packet in order.
class Vp8FrameParts {
 public:
  rtp::FramePart Classify(const rtp::RtpPacket& packet);

 private:
  bool inKeyFrame_ = false;
  std::uint32_t keyFrameTimestamp_ = 0;
};

// The sequence-number and picture-ID shifts of a thinned stream, kept for the NACKs of its viewer,
// which name the viewer's own sequence numbers. Written by the one thread that thins the stream
// when a run of skipped packets ends; read by the connection's strand without a lock: each entry
// is one word that carries the low bits of its own index, so a reader that meets an entry
// overwritten meanwhile sees that it has.
class ThinningShifts {
 public:
  // Each entry covers the sequence numbers from its first to the next entry's first. At one skip
  // run per group of pictures this spans far longer than the stream's kept history.
  static constexpr std::size_t kEntries = 32;

  struct Shift {
    std::uint16_t sequenceNumbers = 0;  // stream's number = viewer's number + this, mod 2^16
    std::uint16_t pictureIds = 0;       // stream's picture ID = viewer's + this, mod its width
  };

  // From `firstSent` (the viewer's number) on, the stream runs `shift` ahead. Single writer.
  void Record(std::uint16_t firstSent, Shift shift);
  // The shift for a number the viewer was sent; nullopt when its entry is no longer kept.
  std::optional<Shift> Find(std::uint16_t sent) const;

 private:
  std::array<std::atomic<std::uint64_t>, kEntries> entries_{};
  std::atomic<std::uint64_t> recorded_{0};
};

// One viewer's thinning of a video stream, on the thread that writes its track. Mode changes
// take effect at a frame's first packet, so no frame is ever sent in part: down to key frames at
// any frame's (a path that cannot take the stream is relieved at once, and the viewer's decoder
// needs the next key frame anyway), back to the whole stream at a key frame's only. While
// key frames only are sent, the packets skipped are taken out of the numbering: the viewer is sent
// consecutive sequence numbers (so its SRTP index runs on) and consecutive picture IDs (so its
// decoder sees no missing picture); timestamps stay as they are.
class KeyFrameThinning {
 public:
  // How a packet that is sent differs from the stream's.
  struct Renumbering {
    std::uint16_t sequenceNumber = 0;
    std::uint16_t pictureIdShift = 0;  // subtracted from the VP8 picture ID; 0: leave it
  };

  explicit KeyFrameThinning(std::shared_ptr<ThinningShifts> shifts) : shifts_(std::move(shifts)) {}

  // The next packet of the stream, in order, with `wanted` the mode asked for: nullopt when it is
  // skipped.
  std::optional<Renumbering> Next(const rtp::RtpPacket& packet, VideoMode wanted);
  VideoMode Mode() const { return mode_; }
  // Full and nothing skipped so far: packets pass as the stream has them.
  bool Unchanged() const { return mode_ == VideoMode::kFull && !skippedAny_; }

 private:
  void Skip(const rtp::RtpPacket& packet);

  const std::shared_ptr<ThinningShifts> shifts_;
  VideoMode mode_ = VideoMode::kFull;
  bool skipping_ = false;
  bool skippedAny_ = false;
  std::uint16_t skippedPackets_ = 0;
  std::uint16_t skippedFrames_ = 0;
  std::uint32_t lastSkippedTimestamp_ = 0;
};

// Rewrites a copy of a packet as `renumbering` says: the sequence number and, where the VP8
// descriptor carries one, the picture ID in its own width (the M bit's form kept). `copy` is the
// packet's bytes as sent, its payload the last `payloadAndPadding` of them.
void ApplyRenumbering(std::span<std::uint8_t> copy, std::size_t payloadAndPadding,
                      const KeyFrameThinning::Renumbering& renumbering);

}  // namespace rtc::media
