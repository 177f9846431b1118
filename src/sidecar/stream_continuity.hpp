#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/clock.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "rtc/rtp/vp8_payload_descriptor.hpp"

namespace sidecar {

// Keeps one stream continuous for the viewers when its encoder is replaced. Every encoder starts
// from a random sequence number, a random timestamp and a fresh VP8 picture ID; passed on as they
// are, a viewer's SRTP drops numbers that fall behind its replay window, takes jumps ahead as
// loss, and its decoder waits until picture IDs and timestamps pass the old ones. So the first
// packet of each later encoder is mapped to follow the last packet forwarded: the next sequence
// number, the last timestamp advanced by the wall-clock time that passed, the next picture ID,
// TL0PICIDX and KEYIDX. The first encoder's packets pass unchanged.
class StreamContinuity {
 public:
  // `clockRate` in Hz; `vp8` rewrites the VP8 payload descriptor's indices too.
  StreamContinuity(std::uint32_t clockRate, bool vp8) : clockRate_(clockRate), vp8_(vp8) {}

  // The packets that follow come from a new encoder.
  void BeginEncoder() { rebasePending_ = true; }

  // Rewrites `datagram` (the packet's bytes) and `packet` alike, then records the packet as
  // forwarded at `now`.
  void Apply(std::span<std::uint8_t> datagram, rtc::rtp::RtpPacket& packet, common::TimePoint now);

 private:
  struct Offsets {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t pictureId = 0;
    std::uint8_t tl0PicIdx = 0;
    std::uint8_t keyIdx = 0;
  };

  void Rebase(const rtc::rtp::RtpPacket& first, const std::optional<rtc::rtp::Vp8Indices>& indices,
              common::TimePoint now);
  void RewriteHeader(std::span<std::uint8_t> datagram, rtc::rtp::RtpPacket& packet) const;
  std::optional<rtc::rtp::Vp8Indices> RewriteVp8(std::span<std::uint8_t> datagram,
                                                 const rtc::rtp::RtpPacket& packet,
                                                 std::optional<rtc::rtp::Vp8Indices> indices) const;
  void Remember(const rtc::rtp::RtpPacket& packet, const std::optional<rtc::rtp::Vp8Indices>& indices,
                common::TimePoint now);

  const std::uint32_t clockRate_;
  const bool vp8_;
  bool rebasePending_ = false;
  bool rewriting_ = false;  // set from the second encoder on
  Offsets offsets_;

  // The newest packet forwarded (by sequence number), as the viewers saw it.
  bool forwarded_ = false;
  std::uint16_t lastSequence_ = 0;
  std::uint32_t lastTimestamp_ = 0;
  common::TimePoint lastForwardedAt_{};
  std::optional<std::uint16_t> lastPictureId_;
  std::optional<std::uint8_t> lastTl0PicIdx_;
  std::optional<std::uint8_t> lastKeyIdx_;
};

}  // namespace sidecar
