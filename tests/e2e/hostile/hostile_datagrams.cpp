#include "hostile_datagrams.hpp"

#include <algorithm>
#include <array>

#include "common/bytes.hpp"
#include "common/random.hpp"
#include "rtc/stun/message_builder.hpp"

namespace hostile {
namespace {

constexpr std::size_t kMaxRandomDatagram = 1500;
constexpr std::uint16_t kDtls12 = 0xFEFD;  // RFC 6347 section 4.1: {254, 253}
constexpr std::size_t kDtlsRecordHeader = 13;
constexpr std::uint8_t kRtcpVersionBits = 0x80;  // V=2, P=0

Datagram RandomOfSize(std::size_t size) {
  Datagram out(size);
  common::RandomBytes(out);
  return out;
}

rtc::stun::TransactionId RandomTransactionId() {
  rtc::stun::TransactionId id;
  common::RandomBytes(id);
  return id;
}

// The 20-byte header of a binding request whose length field says `length`.
Datagram StunHeader(std::uint16_t length) {
  Datagram out(rtc::stun::kHeaderSize);
  common::ByteWriter w(out);
  w.U16(rtc::stun::EncodeMessageType(rtc::stun::MessageClass::kRequest, rtc::stun::kMethodBinding));
  w.U16(length);
  w.U32(rtc::stun::kMagicCookie);
  w.Bytes(RandomTransactionId());
  return out;
}

Datagram WithAttribute(Datagram header, std::uint16_t type, std::uint16_t claimedLength,
                       std::size_t present) {
  const std::size_t at = header.size();
  header.resize(at + 4 + present);
  common::ByteWriter w{std::span(header).subspan(at)};
  w.U16(type);
  w.U16(claimedLength);
  common::RandomBytes(std::span(header).subspan(at + 4));
  return header;
}

void PutU16(Datagram& d, std::size_t at, std::uint16_t value) { common::ByteWriter::StoreU16(&d[at], value); }
void PutU32(Datagram& d, std::size_t at, std::uint32_t value) { common::ByteWriter::StoreU32(&d[at], value); }

// An RTCP header and sender SSRC followed by `bodyWords` random 32-bit words, with the header's
// length field set to `lengthField`.
Datagram RtcpWithLength(std::uint8_t countOrFormat, std::uint8_t packetType, std::uint16_t lengthField,
                        std::uint32_t senderSsrc, std::size_t bodyWords) {
  Datagram d(8 + 4 * bodyWords);
  common::RandomBytes(d);
  d[0] = static_cast<std::uint8_t>(kRtcpVersionBits | (countOrFormat & 0x1F));
  d[1] = packetType;
  PutU16(d, 2, lengthField);
  PutU32(d, 4, senderSsrc);
  return d;
}

}  // namespace

Datagram RandomDatagram() {
  std::array<std::uint8_t, 2> size{};
  common::RandomBytes(size);
  return RandomOfSize(1 + ((std::size_t{size[0]} << 8) | size[1]) % kMaxRandomDatagram);
}

std::vector<Datagram> MalformedStun() {
  constexpr std::uint16_t kUsername = 0x0006;
  constexpr std::uint16_t kPriority = 0x0024;
  std::vector<Datagram> out;
  out.push_back(StunHeader(64));  // header alone, claims a body
  Datagram cut = StunHeader(0);
  cut.resize(11);
  out.push_back(cut);                                             // header cut short
  out.push_back(WithAttribute(StunHeader(10), kPriority, 4, 6));  // length not a multiple of 4
  out.push_back(WithAttribute(StunHeader(8), kUsername, 40, 4));  // attribute past the message end
  out.push_back(WithAttribute(StunHeader(16), kUsername, 0xFFFF, 12));
  Datagram lyingBody = WithAttribute(StunHeader(0), kPriority, 4, 4);  // body present, header says none
  out.push_back(lyingBody);
  Datagram longer = WithAttribute(StunHeader(0xFFFC), kUsername, 8, 8);  // header claims 64 KiB
  out.push_back(longer);
  return out;
}

Datagram OversizedStun(std::size_t size) {
  // USERNAME is bounded at 513 bytes, so the bulk goes in unknown comprehension-optional
  // attributes (0x8000-0xFFFF, RFC 8489 section 14) of up to 1000 bytes each.
  constexpr std::uint16_t kUnknownOptional = 0xC0DE;
  constexpr std::size_t kChunk = 1000;
  Datagram out = StunHeader(0);
  while (out.size() + 4 < size) {
    std::size_t value = std::min(kChunk, (size - out.size() - 4) & ~std::size_t{3});
    if (value == 0) break;
    out = WithAttribute(std::move(out), kUnknownOptional, static_cast<std::uint16_t>(value), value);
  }
  PutU16(out, 2, static_cast<std::uint16_t>(out.size() - rtc::stun::kHeaderSize));
  return out;
}

Datagram BindingRequest(const std::string& username, const std::string& key, bool controlling) {
  Datagram buffer(1200);
  rtc::stun::MessageBuilder builder(buffer, rtc::stun::MessageClass::kRequest, rtc::stun::kMethodBinding,
                                    RandomTransactionId());
  builder.AddUsername(username);
  builder.AddPriority(0x6E7F1EFF);
  if (controlling) {
    builder.AddIceControlling(common::RandomU64());
    builder.AddUseCandidate();
  } else {
    builder.AddIceControlled(common::RandomU64());
  }
  builder.AddMessageIntegrity(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  builder.AddFingerprint();
  auto bytes = builder.Finish();
  if (!bytes) return {};
  return Datagram(bytes->begin(), bytes->end());
}

Datagram GarbageDtlsRecord(std::uint8_t contentType, std::uint16_t epoch, bool lyingLength) {
  std::array<std::uint8_t, 1> sizeByte{};
  common::RandomBytes(sizeByte);
  const std::size_t fragment = 16 + sizeByte[0] * 4;
  Datagram d = RandomOfSize(kDtlsRecordHeader + fragment);
  d[0] = contentType;
  PutU16(d, 1, kDtls12);
  PutU16(d, 3, epoch);
  PutU16(d, 11, static_cast<std::uint16_t>(lyingLength ? fragment + 500 : fragment));
  return d;
}

std::vector<Datagram> LyingRtcp(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  constexpr std::uint8_t kRr = 201;
  constexpr std::uint8_t kSdes = 202;
  constexpr std::uint8_t kRtpfb = 205;
  constexpr std::uint8_t kPsfb = 206;
  std::vector<Datagram> out;
  out.push_back(RtcpWithLength(1, kRtpfb, 0xFFFF, senderSsrc, 3));  // NACK claiming 256 KiB
  out.push_back(RtcpWithLength(1, kRtpfb, 1, senderSsrc, 20));      // NACK shorter than its pairs
  out.push_back(RtcpWithLength(1, kPsfb, 0, senderSsrc, 1));        // PLI of length 0
  out.push_back(RtcpWithLength(31, kRr, 1, senderSsrc, 0));         // 31 report blocks, none present
  out.push_back(RtcpWithLength(31, kSdes, 40, senderSsrc, 4));      // 31 chunks, runs past the end
  // A valid PLI followed by a packet whose length runs past the datagram.
  Datagram pli = RtcpWithLength(1, kPsfb, 2, senderSsrc, 1);
  PutU32(pli, 8, mediaSsrc);
  Datagram tail = RtcpWithLength(1, kRtpfb, 200, senderSsrc, 2);
  pli.insert(pli.end(), tail.begin(), tail.end());
  out.push_back(pli);
  // A NACK whose pairs name the whole sequence space but whose length cuts the last pair in half.
  Datagram nack = RtcpWithLength(1, kRtpfb, 4, senderSsrc, 4);
  PutU32(nack, 8, mediaSsrc);
  PutU32(nack, 12, 0x0000FFFF);
  out.push_back(nack);
  return out;
}

Datagram FlipBit(Datagram datagram, int index) {
  if (datagram.empty()) return datagram;
  const auto size = static_cast<int>(datagram.size());
  const int at = ((index % size) + size) % size;
  datagram[static_cast<std::size_t>(at)] ^= 0x01;
  return datagram;
}

}  // namespace hostile
