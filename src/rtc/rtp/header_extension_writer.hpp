#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc::rtp {

// Adds a one-byte header extension element (RFC 8285 section 4.2) to the RTP packet held in the
// first `length` bytes of `buffer`, in place: a new 0xBEDE block when the packet has no extension,
// else the element goes after the last one of its one-byte block, into the block's padding when
// it fits, otherwise into words added to the block. The payload and any RTP padding move up with
// it; CSRCs and other elements stay. An element already carrying `id` with data of this size is
// overwritten. Returns the packet's new length, or `length` unchanged when the element cannot be
// added: `id` outside 1..14 or `data` outside 1..16 bytes, the packet is malformed, its block is
// of another profile (a two-byte block is left as its source wrote it), `id` is there with data
// of another size, or `buffer` has no room. Grows the packet by at most a block header and the
// element rounded up to 32 bits: 8 bytes for 3 bytes of data.
std::size_t AddOneByteExtension(std::span<std::uint8_t> buffer, std::size_t length, std::uint8_t id,
                                std::span<const std::uint8_t> data);

}  // namespace rtc::rtp
