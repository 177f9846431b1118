#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace rtc::rtp {

// The running indices of a VP8 payload descriptor (RFC 7741 section 4.2), the fields a receiver
// uses to order pictures and detect missing ones:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |X|R|N|S|R| PID | (REQUIRED)
//       +-+-+-+-+-+-+-+-+
//  X:   |I|L|T|K| RSV   | (OPTIONAL)
//       +-+-+-+-+-+-+-+-+
//  I:   |M| PictureID   | (OPTIONAL)
//       +-+-+-+-+-+-+-+-+
//  M:   |   PictureID   | (with M set: 15-bit picture ID)
//       +-+-+-+-+-+-+-+-+
//  L:   |   TL0PICIDX   | (OPTIONAL)
//       +-+-+-+-+-+-+-+-+
//  T/K: |TID|Y| KEYIDX  | (OPTIONAL)
//       +-+-+-+-+-+-+-+-+
struct Vp8Indices {
  std::optional<std::uint16_t> pictureId;
  bool longPictureId = false;  // 15 bits (M set) rather than 7
  std::optional<std::uint8_t> tl0PicIdx;
  std::optional<std::uint8_t> keyIdx;  // present only with K set
};

inline constexpr std::uint16_t kVp8ShortPictureIdMask = 0x7f;
inline constexpr std::uint16_t kVp8LongPictureIdMask = 0x7fff;
inline constexpr std::uint8_t kVp8KeyIdxMask = 0x1f;

// The length of the descriptor at the start of `payload`; nullopt when it runs past the payload.
std::optional<std::size_t> Vp8DescriptorSize(std::span<const std::uint8_t> payload);

// Reads the indices of the descriptor at the start of `payload`; nullopt when the descriptor
// runs past the payload.
std::optional<Vp8Indices> ReadVp8Indices(std::span<const std::uint8_t> payload);

// Overwrites the indices present in the descriptor at the start of `payload` with those of
// `indices` (a picture ID is masked to the width the descriptor already has). Fields absent
// from the descriptor are left absent. False when the descriptor runs past the payload.
bool WriteVp8Indices(std::span<std::uint8_t> payload, const Vp8Indices& indices);

}  // namespace rtc::rtp
