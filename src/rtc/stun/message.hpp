#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "rtc/stun/address.hpp"
#include "rtc/stun/message_header.hpp"

namespace rtc::stun {

struct ErrorCode {
  std::uint16_t code = 0;  // 300..699
  std::string_view reason;
};

// The error responses an ICE agent sends and acts on, with their reason phrases.
inline constexpr ErrorCode kBadRequest{400, "Bad Request"};      // RFC 8489 section 14.8
inline constexpr ErrorCode kUnauthorized{401, "Unauthorized"};   // RFC 8489 section 14.8
inline constexpr ErrorCode kRoleConflict{487, "Role Conflict"};  // RFC 8445 section 7.3.1.1

// A parsed STUN message. It views the datagram it was parsed from (`raw`, `username`, the
// error reason): the datagram must outlive it. Only the first occurrence of an attribute counts,
// attributes after MESSAGE-INTEGRITY other than FINGERPRINT are ignored (RFC 8489 section 14.5),
// and unknown attributes are skipped.
struct Message {
  MessageClass messageClass = MessageClass::kRequest;
  std::uint16_t method = 0;
  TransactionId transactionId{};

  std::optional<Address> xorMappedAddress;
  std::optional<Address> mappedAddress;
  std::optional<std::string_view> username;
  std::optional<std::uint32_t> priority;
  bool useCandidate = false;
  std::optional<std::uint64_t> iceControlling;
  std::optional<std::uint64_t> iceControlled;
  std::optional<ErrorCode> errorCode;
  bool hasFingerprint = false;  // present and verified (a wrong one rejects the message)

  std::span<const std::uint8_t> raw;
  // Offset of the MESSAGE-INTEGRITY attribute header within `raw`, when present.
  std::optional<std::size_t> integrityOffset;

  bool HasIntegrity() const { return integrityOffset.has_value(); }
};

// The STUN range of the RFC 7983 demultiplexing, the magic cookie in place and at least a
// header's worth of bytes.
bool IsStunMessage(std::span<const std::uint8_t> datagram);

// Parses one whole datagram as a STUN message. Rejects truncated or trailing bytes, a length
// that is not a multiple of 4, attributes that overrun the message, malformed values of known
// attributes, and a FINGERPRINT that is not last or does not match.
common::Result<Message> ParseMessage(std::span<const std::uint8_t> datagram);

// Largest message whose MESSAGE-INTEGRITY VerifyIntegrity checks; binding messages in ICE stay
// far below it, and larger ones fail verification.
inline constexpr std::size_t kMaxVerifiableSize = 2048;

// True when the message carries MESSAGE-INTEGRITY and it matches the HMAC-SHA1 under `key`.
bool VerifyIntegrity(const Message& message, std::span<const std::uint8_t> key);

}  // namespace rtc::stun
