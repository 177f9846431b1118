#include "rtc/stun/message_builder.hpp"

#include "rtc/stun/integrity.hpp"
#include "rtc/stun/mapped_address.hpp"

namespace rtc::stun {

MessageBuilder::MessageBuilder(std::span<std::uint8_t> buffer, MessageClass messageClass,
                               std::uint16_t method, const TransactionId& transactionId)
    : buffer_(buffer), out_(buffer), transactionId_(transactionId) {
  out_.U16(EncodeMessageType(messageClass, method));
  out_.U16(0);
  out_.U32(kMagicCookie);
  out_.Bytes(transactionId);
}

void MessageBuilder::BeginAttribute(AttributeType type, std::size_t valueLength) {
  out_.U16(static_cast<std::uint16_t>(type));
  out_.U16(static_cast<std::uint16_t>(valueLength));
}

void MessageBuilder::EndAttribute(std::size_t valueLength) {
  out_.Zeros((4 - valueLength % 4) % 4);
  if (out_.Ok()) SetLength(out_.Position() - kHeaderSize);
}

void MessageBuilder::SetLength(std::size_t bodyLength) {
  common::ByteWriter::StoreU16(buffer_.data() + 2, static_cast<std::uint16_t>(bodyLength));
}

void MessageBuilder::AddXorMappedAddress(const Address& address) {
  const std::size_t size = MappedAddressValueSize(address);
  BeginAttribute(AttributeType::kXorMappedAddress, size);
  WriteXorMappedAddressValue(out_, address, transactionId_);
  EndAttribute(size);
}

void MessageBuilder::AddUsername(std::string_view username) {
  BeginAttribute(AttributeType::kUsername, username.size());
  out_.Bytes({reinterpret_cast<const std::uint8_t*>(username.data()), username.size()});
  EndAttribute(username.size());
}

void MessageBuilder::AddPriority(std::uint32_t priority) {
  BeginAttribute(AttributeType::kPriority, 4);
  out_.U32(priority);
  EndAttribute(4);
}

void MessageBuilder::AddUseCandidate() {
  BeginAttribute(AttributeType::kUseCandidate, 0);
  EndAttribute(0);
}

void MessageBuilder::AddIceControlling(std::uint64_t tieBreaker) {
  BeginAttribute(AttributeType::kIceControlling, 8);
  out_.U64(tieBreaker);
  EndAttribute(8);
}

void MessageBuilder::AddIceControlled(std::uint64_t tieBreaker) {
  BeginAttribute(AttributeType::kIceControlled, 8);
  out_.U64(tieBreaker);
  EndAttribute(8);
}

void MessageBuilder::AddErrorCode(std::uint16_t code, std::string_view reason) {
  reason = reason.substr(0, kMaxReasonLength);
  const std::size_t size = 4 + reason.size();
  BeginAttribute(AttributeType::kErrorCode, size);
  out_.U16(0);
  out_.U8(static_cast<std::uint8_t>(code / 100));
  out_.U8(static_cast<std::uint8_t>(code % 100));
  out_.Bytes({reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()});
  EndAttribute(size);
}

void MessageBuilder::AddMessageIntegrity(std::span<const std::uint8_t> key) {
  if (!out_.Ok()) return;
  // The HMAC covers the message so far with the length already counting this attribute.
  const std::size_t covered = out_.Position();
  SetLength(covered + kAttributeHeaderSize + kMessageIntegritySize - kHeaderSize);
  const IntegrityTag tag = HmacSha1(key, buffer_.first(covered));
  BeginAttribute(AttributeType::kMessageIntegrity, kMessageIntegritySize);
  out_.Bytes(tag);
  EndAttribute(kMessageIntegritySize);
}

void MessageBuilder::AddFingerprint() {
  if (!out_.Ok()) return;
  const std::size_t covered = out_.Position();
  SetLength(covered + kAttributeHeaderSize + kFingerprintSize - kHeaderSize);
  const std::uint32_t crc = Fingerprint(buffer_.first(covered));
  BeginAttribute(AttributeType::kFingerprint, kFingerprintSize);
  out_.U32(crc);
  EndAttribute(kFingerprintSize);
}

common::Result<std::span<const std::uint8_t>> MessageBuilder::Finish() const {
  if (!out_.Ok()) return common::Fail("stun: message does not fit the buffer");
  return out_.Written();
}

}  // namespace rtc::stun
