// STUN messages from ICE peers and STUN servers, with MESSAGE-INTEGRITY and FINGERPRINT.
//
// Input: a mode byte, a key length byte and the key, then the message. In seal mode the harness
// turns the rest into a message itself (header from the first 14 bytes, attributes from the
// remainder) and appends a correct MESSAGE-INTEGRITY and, if asked, FINGERPRINT, so that the
// accepting paths of both checks are reached and not only their rejections. Tags are computed
// with OpenSSL and zlib directly, independently of the code under test.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "fuzz_input.hpp"
#include "rtc/stun/attribute_type.hpp"
#include "rtc/stun/message.hpp"
#include "rtc/stun/message_header.hpp"

namespace {

namespace stun = rtc::stun;

constexpr std::size_t kMaxDatagram = 65536;
constexpr std::size_t kMaxKeySize = 64;
constexpr std::uint8_t kSealMode = 0x01;
constexpr std::uint8_t kFingerprintMode = 0x02;

std::array<std::uint8_t, stun::kMessageIntegritySize> ReferenceHmac(std::span<const std::uint8_t> key,
                                                                    std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, stun::kMessageIntegritySize> tag{};
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), tag.data(), &length);
  return tag;
}

std::uint32_t ReferenceFingerprint(std::span<const std::uint8_t> data) {
  return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))) ^
         stun::kFingerprintXor;
}

void SetLength(std::vector<std::uint8_t>& message, std::size_t bodyLength) {
  common::ByteWriter::StoreU16(message.data() + 2, static_cast<std::uint16_t>(bodyLength));
}

void AppendAttributeHeader(std::vector<std::uint8_t>& message, stun::AttributeType type, std::size_t length) {
  const auto t = static_cast<std::uint16_t>(type);
  message.insert(message.end(), {static_cast<std::uint8_t>(t >> 8), static_cast<std::uint8_t>(t),
                                 static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
}

// What a correct MESSAGE-INTEGRITY check answers (RFC 8489 section 14.5): the HMAC over the
// message up to the attribute, with the header length counting up to the attribute's end.
bool ReferenceIntegrityHolds(const stun::Message& message, std::span<const std::uint8_t> key) {
  const std::size_t offset = *message.integrityOffset;
  if (offset > stun::kMaxVerifiableSize) return false;
  std::vector<std::uint8_t> covered(message.raw.begin(),
                                    message.raw.begin() + static_cast<std::ptrdiff_t>(offset));
  SetLength(covered, offset + stun::kAttributeHeaderSize + stun::kMessageIntegritySize - stun::kHeaderSize);
  const auto tag = ReferenceHmac(key, covered);
  const auto carried = message.raw.subspan(offset + stun::kAttributeHeaderSize, stun::kMessageIntegritySize);
  return std::equal(tag.begin(), tag.end(), carried.begin());
}

// Header from the first 14 bytes (type with the two top bits cleared, transaction id), the rest
// cut to whole words as attributes, then MESSAGE-INTEGRITY and optionally FINGERPRINT. The
// attributes stop where MESSAGE-INTEGRITY would lie beyond what VerifyIntegrity checks.
std::vector<std::uint8_t> Seal(std::span<const std::uint8_t> input, std::span<const std::uint8_t> key,
                               bool withFingerprint, std::size_t& integrityOffset) {
  fuzz::InputSplitter in(input);
  const std::uint8_t type0 = in.TakeByte() & 0x3f;
  const std::uint8_t type1 = in.TakeByte();
  const auto id = in.Take(stun::TransactionId{}.size());
  const auto rest = in.Rest();
  const auto body =
      rest.first(std::min(rest.size(), stun::kMaxVerifiableSize - stun::kHeaderSize) & ~std::size_t{3});

  std::vector<std::uint8_t> message{type0, type1, 0, 0, 0x21, 0x12, 0xa4, 0x42};
  message.insert(message.end(), id.begin(), id.end());
  message.resize(stun::kHeaderSize);
  message.insert(message.end(), body.begin(), body.end());

  integrityOffset = message.size();
  SetLength(message,
            integrityOffset + stun::kAttributeHeaderSize + stun::kMessageIntegritySize - stun::kHeaderSize);
  const auto tag = ReferenceHmac(key, message);
  AppendAttributeHeader(message, stun::AttributeType::kMessageIntegrity, stun::kMessageIntegritySize);
  message.insert(message.end(), tag.begin(), tag.end());
  if (withFingerprint) {
    SetLength(message,
              message.size() + stun::kAttributeHeaderSize + stun::kFingerprintSize - stun::kHeaderSize);
    const std::uint32_t crc = ReferenceFingerprint(message);
    AppendAttributeHeader(message, stun::AttributeType::kFingerprint, stun::kFingerprintSize);
    message.resize(message.size() + stun::kFingerprintSize);
    common::ByteWriter::StoreU32(message.data() + message.size() - stun::kFingerprintSize, crc);
  }
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDatagram) return 0;
  fuzz::InputSplitter in(std::span(data, size));
  const std::uint8_t mode = in.TakeByte();
  const auto key = in.Take(in.TakeByte() % (kMaxKeySize + 1));

  const bool sealed = (mode & kSealMode) != 0;
  const bool withFingerprint = (mode & kFingerprintMode) != 0;
  std::size_t sealedIntegrityOffset = 0;
  const std::vector<std::uint8_t> datagram =
      sealed ? Seal(in.Rest(), key, withFingerprint, sealedIntegrityOffset)
             : std::vector<std::uint8_t>(in.Rest().begin(), in.Rest().end());

  (void)stun::IsStunMessage(datagram);
  const auto message = stun::ParseMessage(datagram);
  if (!message) return 0;
  fuzz::Require(stun::IsStunMessage(datagram), "a parsed message passes the demultiplexing test");
  fuzz::Require(message->raw.size() == datagram.size(), "the message is the whole datagram");
  if (message->username) {
    fuzz::Require(message->username->data() >= reinterpret_cast<const char*>(datagram.data()) &&
                      message->username->data() + message->username->size() <=
                          reinterpret_cast<const char*>(datagram.data() + datagram.size()),
                  "USERNAME views the datagram");
  }
  if (message->errorCode) {
    fuzz::Require(message->errorCode->code >= 300 && message->errorCode->code <= 699,
                  "error code class 3..6");
  }

  const bool verified = stun::VerifyIntegrity(*message, key);
  fuzz::Require(verified == (message->HasIntegrity() && ReferenceIntegrityHolds(*message, key)),
                "MESSAGE-INTEGRITY verdict matches HMAC-SHA1");
  // An attribute of the fuzzed part may swallow the appended ones; when it does not, both count.
  if (sealed && message->integrityOffset == sealedIntegrityOffset) {
    fuzz::Require(verified, "a sealed message verifies");
    fuzz::Require(message->hasFingerprint == withFingerprint, "an appended FINGERPRINT is seen");
  }
  return 0;
}
