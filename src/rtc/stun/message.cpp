#include "rtc/stun/message.hpp"

#include <algorithm>
#include <array>

#include "common/bytes.hpp"
#include "rtc/mux/datagram_class.hpp"
#include "rtc/stun/attribute_type.hpp"
#include "rtc/stun/integrity.hpp"
#include "rtc/stun/mapped_address.hpp"

namespace rtc::stun {
namespace {

std::string_view AsText(std::span<const std::uint8_t> value) {
  return {reinterpret_cast<const char*>(value.data()), value.size()};
}

std::optional<std::uint64_t> ReadU64(std::span<const std::uint8_t> value) {
  if (value.size() != 8) return std::nullopt;
  return common::ByteReader(value).U64();
}

// ERROR-CODE value (RFC 8489 section 14.8):
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |           Reserved, should be 0         |Class|     Number    |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |      Reason Phrase (variable)                                ..
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
std::optional<ErrorCode> ReadErrorCode(std::span<const std::uint8_t> value) {
  if (value.size() < 4 || value.size() > 4 + kMaxReasonLength) return std::nullopt;
  const unsigned errorClass = value[2] & 0x07;
  const unsigned number = value[3];
  if (errorClass < 3 || errorClass > 6 || number > 99) return std::nullopt;
  return ErrorCode{static_cast<std::uint16_t>(errorClass * 100 + number), AsText(value.subspan(4))};
}

// Applies one attribute to `message`; false when a known attribute's value is malformed.
bool ApplyAttribute(Message& message, AttributeType type, std::span<const std::uint8_t> value) {
  switch (type) {
    case AttributeType::kXorMappedAddress:
      if (!message.xorMappedAddress) {
        message.xorMappedAddress = DecodeXorMappedAddress(value, message.transactionId);
        return message.xorMappedAddress.has_value();
      }
      return true;
    case AttributeType::kMappedAddress:
      if (!message.mappedAddress) {
        message.mappedAddress = DecodeMappedAddress(value);
        return message.mappedAddress.has_value();
      }
      return true;
    case AttributeType::kUsername:
      if (value.size() > kMaxUsernameLength) return false;
      if (!message.username) message.username = AsText(value);
      return true;
    case AttributeType::kPriority:
      if (value.size() != 4) return false;
      if (!message.priority) message.priority = common::ByteReader::LoadU32(value.data());
      return true;
    case AttributeType::kUseCandidate:
      if (!value.empty()) return false;
      message.useCandidate = true;
      return true;
    case AttributeType::kIceControlling:
      if (!message.iceControlling) message.iceControlling = ReadU64(value);
      return message.iceControlling.has_value();
    case AttributeType::kIceControlled:
      if (!message.iceControlled) message.iceControlled = ReadU64(value);
      return message.iceControlled.has_value();
    case AttributeType::kErrorCode:
      if (!message.errorCode) message.errorCode = ReadErrorCode(value);
      return message.errorCode.has_value();
    default:
      return true;  // unknown or not needed here: skipped
  }
}

}  // namespace

bool IsStunMessage(std::span<const std::uint8_t> datagram) {
  return mux::ClassifyDatagram(datagram) == mux::DatagramClass::kStun && datagram.size() >= kHeaderSize &&
         common::ByteReader::LoadU32(datagram.data() + 4) == kMagicCookie;
}

// Attributes follow the header, each padded to a multiple of 4 bytes (RFC 8489 section 14):
//   0                   1                   2                   3
//   0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |         Type                  |            Length             |
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//  |                         Value (variable)                ....
//  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
common::Result<Message> ParseMessage(std::span<const std::uint8_t> datagram) {
  if (!IsStunMessage(datagram)) return common::Fail("stun: not a STUN message");
  common::ByteReader in(datagram);
  const std::uint16_t type = *in.U16();
  const std::uint16_t length = *in.U16();
  in.Skip(4);  // cookie, checked above
  if (length % 4 != 0) return common::Fail("stun: message length not a multiple of 4");
  if (kHeaderSize + length != datagram.size())
    return common::Fail("stun: message length does not match datagram");

  Message message;
  message.messageClass = MessageClassOf(type);
  message.method = MethodOf(type);
  auto id = in.Bytes(message.transactionId.size());
  std::copy(id->begin(), id->end(), message.transactionId.begin());
  message.raw = datagram;

  while (in.Remaining() > 0) {
    const std::size_t offset = in.Position();
    auto attrType = in.U16();
    auto attrLength = in.U16();
    if (!attrType || !attrLength) return common::Fail("stun: truncated attribute header");
    auto value = in.Bytes(*attrLength);
    const std::size_t padding = (4 - *attrLength % 4) % 4;
    if (!value || !in.Skip(padding)) return common::Fail("stun: attribute overruns message");
    const auto attr = static_cast<AttributeType>(*attrType);

    if (attr == AttributeType::kFingerprint) {
      if (value->size() != kFingerprintSize || in.Remaining() != 0)
        return common::Fail("stun: misplaced fingerprint");
      if (common::ByteReader::LoadU32(value->data()) != Fingerprint(datagram.first(offset))) {
        return common::Fail("stun: fingerprint mismatch");
      }
      message.hasFingerprint = true;
    } else if (message.integrityOffset) {
      continue;  // only FINGERPRINT may follow MESSAGE-INTEGRITY
    } else if (attr == AttributeType::kMessageIntegrity) {
      if (value->size() != kMessageIntegritySize) return common::Fail("stun: bad message integrity length");
      message.integrityOffset = offset;
    } else if (!ApplyAttribute(message, attr, *value)) {
      return common::Fail("stun: malformed attribute");
    }
  }
  return message;
}

bool VerifyIntegrity(const Message& message, std::span<const std::uint8_t> key) {
  if (!message.integrityOffset) return false;
  const std::size_t offset = *message.integrityOffset;
  if (offset > kMaxVerifiableSize) return false;
  // The HMAC covers everything before the attribute, with the header length counting up to
  // the end of MESSAGE-INTEGRITY itself (RFC 8489 section 14.5).
  std::array<std::uint8_t, kMaxVerifiableSize> covered;
  std::copy_n(message.raw.begin(), offset, covered.begin());
  const std::size_t lengthToIntegrityEnd =
      offset + kAttributeHeaderSize + kMessageIntegritySize - kHeaderSize;
  common::ByteWriter::StoreU16(covered.data() + 2, static_cast<std::uint16_t>(lengthToIntegrityEnd));
  const IntegrityTag expected = HmacSha1(key, std::span(covered).first(offset));
  return TagsEqual(expected, message.raw.subspan(offset + kAttributeHeaderSize, kMessageIntegritySize));
}

}  // namespace rtc::stun
