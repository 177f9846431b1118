#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "rtc/stun/address.hpp"
#include "rtc/stun/attribute_type.hpp"
#include "rtc/stun/message_header.hpp"

namespace rtc::stun {

// Writes one STUN message into a caller-owned buffer, attribute by attribute, keeping the
// header length current. Append MESSAGE-INTEGRITY and then FINGERPRINT last (in that order);
// Finish() returns the bytes written, or an error when the buffer was too small.
class MessageBuilder {
 public:
  MessageBuilder(std::span<std::uint8_t> buffer, MessageClass messageClass, std::uint16_t method,
                 const TransactionId& transactionId);

  void AddXorMappedAddress(const Address& address);
  void AddUsername(std::string_view username);
  void AddPriority(std::uint32_t priority);
  void AddUseCandidate();
  void AddIceControlling(std::uint64_t tieBreaker);
  void AddIceControlled(std::uint64_t tieBreaker);
  void AddErrorCode(std::uint16_t code, std::string_view reason);
  void AddMessageIntegrity(std::span<const std::uint8_t> key);
  void AddFingerprint();

  common::Result<std::span<const std::uint8_t>> Finish() const;

 private:
  // Writes the type and length of an attribute; EndAttribute pads it and updates the header.
  void BeginAttribute(AttributeType type, std::size_t valueLength);
  void EndAttribute(std::size_t valueLength);
  void SetLength(std::size_t bodyLength);

  std::span<std::uint8_t> buffer_;
  common::ByteWriter out_;
  TransactionId transactionId_;
};

}  // namespace rtc::stun
