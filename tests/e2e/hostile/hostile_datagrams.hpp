#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostile {

using Datagram = std::vector<std::uint8_t>;

// Random bytes of a random size in [1, 1500], first byte included: any class of RFC 7983.
Datagram RandomDatagram();

// STUN that no parser may accept: a header alone claiming a body, a body cut short, a length that
// is not a multiple of 4, an attribute running past the end, and an attribute claiming 65535 bytes.
std::vector<Datagram> MalformedStun();
// A well-formed binding request far larger than any path's MTU (RFC 8489 section 6.1 keeps STUN
// under 576/1280 bytes unless the path is known to take more).
Datagram OversizedStun(std::size_t size);

// A binding request with FINGERPRINT, USERNAME "<recipientUfrag>:<senderUfrag>" and
// MESSAGE-INTEGRITY computed with `key`: pass a wrong username or a wrong key to make it hostile.
Datagram BindingRequest(const std::string& username, const std::string& key, bool controlling);

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// | ContentType   |  Version (0xFEFD)             |     Epoch     :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :   (cont.)     |            Sequence number (48 bits)          :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// :               |          Length               |  Fragment ... :
// +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// A DTLS 1.2 record (RFC 6347 section 4.1) of `contentType` whose fragment is random bytes, with a
// random sequence number; `lyingLength` writes a length larger than the fragment.
Datagram GarbageDtlsRecord(std::uint8_t contentType, std::uint16_t epoch, bool lyingLength);

// Compound RTCP whose length fields lie (RFC 3550 section 6.4.1): longer than the datagram, shorter
// than the packet, zero, or a report count larger than the blocks present. Each keeps a valid
// 8-byte prefix so SRTCP can protect it (its first words are the header and sender SSRC).
std::vector<Datagram> LyingRtcp(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

// The same datagram with one bit flipped at `index` (negative counts from the end).
Datagram FlipBit(Datagram datagram, int index);

}  // namespace hostile
