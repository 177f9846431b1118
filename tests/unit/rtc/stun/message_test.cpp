#include "rtc/stun/message.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "rtc/stun/attribute_type.hpp"
#include "rtc/stun/integrity.hpp"
#include "rtc/stun/message_builder.hpp"

namespace rtc::stun {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const TransactionId kSampleId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// RFC 5769 section 2.1: sample request with short-term credentials.
const std::vector<std::uint8_t> kSampleRequest{
    0x00, 0x01, 0x00, 0x58,  // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // transaction id
    0xbc, 0x34, 0xd6, 0x86,  //
    0xfa, 0x87, 0xdf, 0xae,  //
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE, 16 bytes (unknown here: skipped)
    0x53, 0x54, 0x55, 0x4e,  // "STUN test client"
    0x20, 0x74, 0x65, 0x73,  //
    0x74, 0x20, 0x63, 0x6c,  //
    0x69, 0x65, 0x6e, 0x74,  //
    0x00, 0x24, 0x00, 0x04,  // PRIORITY
    0x6e, 0x00, 0x01, 0xff,  //
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED
    0x93, 0x2f, 0xf9, 0xb1,  //
    0x51, 0x26, 0x3b, 0x36,  //
    0x00, 0x06, 0x00, 0x09,  // USERNAME "evtj:h6vY" + 3 bytes padding
    0x65, 0x76, 0x74, 0x6a,  //
    0x3a, 0x68, 0x36, 0x76,  //
    0x59, 0x20, 0x20, 0x20,  //
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x9a, 0xea, 0xa7, 0x0c,  //
    0xbf, 0xd8, 0xcb, 0x56,  //
    0x78, 0x1e, 0xf2, 0xb5,  //
    0xb2, 0xd3, 0xf2, 0x49,  //
    0xc1, 0xb5, 0x71, 0xa2,  //
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xe5, 0x7a, 0x3b, 0xcf,  //
};

// RFC 5769 section 2.2: sample IPv4 response.
const std::vector<std::uint8_t> kSampleIPv4Response{
    0x01, 0x01, 0x00, 0x3c,  // Binding success response, length 60
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // transaction id
    0xbc, 0x34, 0xd6, 0x86,  //
    0xfa, 0x87, 0xdf, 0xae,  //
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, 11 bytes + padding
    0x74, 0x65, 0x73, 0x74,  //
    0x20, 0x76, 0x65, 0x63,  //
    0x74, 0x6f, 0x72, 0x20,  //
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0xa1, 0x47,  // IPv4, x-port
    0xe1, 0x12, 0xa6, 0x43,  // x-address
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x2b, 0x91, 0xf5, 0x99,  //
    0xfd, 0x9e, 0x90, 0xc3,  //
    0x8c, 0x74, 0x89, 0xf9,  //
    0x2a, 0xf9, 0xba, 0x53,  //
    0xf0, 0x6b, 0xe7, 0xd7,  //
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,  //
};

// RFC 5769 section 2.3: sample IPv6 response.
const std::vector<std::uint8_t> kSampleIPv6Response{
    0x01, 0x01, 0x00, 0x48,  // Binding success response, length 72
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // transaction id
    0xbc, 0x34, 0xd6, 0x86,  //
    0xfa, 0x87, 0xdf, 0xae,  //
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, 11 bytes + padding
    0x74, 0x65, 0x73, 0x74,  //
    0x20, 0x76, 0x65, 0x63,  //
    0x74, 0x6f, 0x72, 0x20,  //
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS
    0x00, 0x02, 0xa1, 0x47,  // IPv6, x-port
    0x01, 0x13, 0xa9, 0xfa,  // x-address
    0xa5, 0xd3, 0xf1, 0x79,  //
    0xbc, 0x25, 0xf4, 0xb5,  //
    0xbe, 0xd2, 0xb9, 0xd9,  //
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0xa3, 0x82, 0x95, 0x4e,  //
    0x4b, 0xe6, 0x7b, 0xf1,  //
    0x17, 0x84, 0xc9, 0x7c,  //
    0x82, 0x92, 0xc2, 0x75,  //
    0xbf, 0xe3, 0xed, 0x41,  //
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc8, 0xfb, 0x0b, 0x4c,  //
};

// RFC 5769 section 2.4: request with long-term credentials (no FINGERPRINT).
const std::vector<std::uint8_t> kSampleLongTermRequest{
    0x00, 0x01, 0x00, 0x60,  // Binding request, length 96
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0x78, 0xad, 0x34, 0x33,  // transaction id
    0xc6, 0xad, 0x72, 0xc0,  //
    0x29, 0xda, 0x41, 0x2e,  //
    0x00, 0x06, 0x00, 0x12,  // USERNAME, 18 bytes + padding
    0xe3, 0x83, 0x9e, 0xe3,  //
    0x83, 0x88, 0xe3, 0x83,  //
    0xaa, 0xe3, 0x83, 0x83,  //
    0xe3, 0x82, 0xaf, 0xe3,  //
    0x82, 0xb9, 0x00, 0x00,  //
    0x00, 0x15, 0x00, 0x1c,  // NONCE (skipped)
    0x66, 0x2f, 0x2f, 0x34,  //
    0x39, 0x39, 0x6b, 0x39,  //
    0x35, 0x34, 0x64, 0x36,  //
    0x4f, 0x4c, 0x33, 0x34,  //
    0x6f, 0x4c, 0x39, 0x46,  //
    0x53, 0x54, 0x76, 0x79,  //
    0x36, 0x34, 0x73, 0x41,  //
    0x00, 0x14, 0x00, 0x0b,  // REALM "example.org" + padding (skipped)
    0x65, 0x78, 0x61, 0x6d,  //
    0x70, 0x6c, 0x65, 0x2e,  //
    0x6f, 0x72, 0x67, 0x00,  //
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0xf6, 0x70, 0x24, 0x65,  //
    0x6d, 0xd6, 0x4a, 0x3e,  //
    0x02, 0xb8, 0xe0, 0x71,  //
    0x2e, 0x85, 0xc9, 0xa2,  //
    0x8c, 0xa8, 0x96, 0x66,  //
};

constexpr std::string_view kSamplePassword = "VOkJxbRl1RmTxUk/WvJxBt";

TEST(StunMessage, ParsesTheSampleRequestAndVerifiesItsIntegrity) {
  auto message = ParseMessage(kSampleRequest);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_EQ(message->messageClass, MessageClass::kRequest);
  EXPECT_EQ(message->method, kMethodBinding);
  EXPECT_EQ(message->transactionId, kSampleId);
  EXPECT_EQ(message->priority, 0x6e0001ffu);
  EXPECT_EQ(message->iceControlled, 0x932ff9b151263b36u);
  EXPECT_FALSE(message->iceControlling);
  EXPECT_EQ(message->username, "evtj:h6vY");
  EXPECT_TRUE(message->hasFingerprint);
  EXPECT_TRUE(VerifyIntegrity(*message, Bytes(kSamplePassword)));
  EXPECT_FALSE(VerifyIntegrity(*message, Bytes("VOkJxbRl1RmTxUk/WvJxBu")));
}

TEST(StunMessage, DecodesXorMappedAddressesOfBothFamilies) {
  Address v4{Address::Family::kIPv4, {192, 0, 2, 1}, 32853};
  Address v6{Address::Family::kIPv6,
             {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77},
             32853};
  for (const auto& [datagram, expected] :
       {std::pair{kSampleIPv4Response, v4}, std::pair{kSampleIPv6Response, v6}}) {
    auto message = ParseMessage(datagram);
    ASSERT_TRUE(message) << message.error().Text();
    EXPECT_EQ(message->messageClass, MessageClass::kSuccessResponse);
    EXPECT_EQ(message->xorMappedAddress, expected);
    EXPECT_TRUE(VerifyIntegrity(*message, Bytes(kSamplePassword)));
  }
}

TEST(StunMessage, VerifiesTheLongTermCredentialSample) {
  // key = MD5(username ":" realm ":" SASLprep(password)), RFC 8489 section 9.2.2.
  const std::string keyText =
      "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9:example.org:TheMatrIX";
  std::array<std::uint8_t, 16> key{};
  unsigned int keyLength = 0;
  ASSERT_EQ(EVP_Digest(keyText.data(), keyText.size(), key.data(), &keyLength, EVP_md5(), nullptr), 1);
  auto message = ParseMessage(kSampleLongTermRequest);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_FALSE(message->hasFingerprint);
  EXPECT_TRUE(VerifyIntegrity(*message, key));
}

TEST(StunMessage, RejectsEveryTruncationAndTrailingBytes) {
  for (std::size_t size = 0; size < kSampleRequest.size(); ++size) {
    EXPECT_FALSE(ParseMessage(std::span(kSampleRequest).first(size))) << "size " << size;
  }
  auto longer = kSampleRequest;
  longer.insert(longer.end(), {0, 0, 0, 0});
  EXPECT_FALSE(ParseMessage(longer));
}

TEST(StunMessage, RejectsDamagedHeadersAndLengths) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  const Case cases[] = {
      {"top bits set", 0, 0x40},
      {"cookie", 4, 0x22},
      {"length not a multiple of 4", 3, 0x57},
      {"attribute overruns the message", 23, 0xff},  // SOFTWARE length 0x0010 -> 0x00ff
      {"fingerprint does not match", 107, 0xd0},     // last CRC byte
  };
  for (const auto& c : cases) {
    auto damaged = kSampleRequest;
    damaged[c.offset] = c.value;
    EXPECT_FALSE(ParseMessage(damaged)) << c.name;
  }
}

// A Binding request with one attribute after the header (no integrity, no fingerprint).
std::vector<std::uint8_t> RequestWith(std::vector<std::uint8_t> attribute) {
  std::vector<std::uint8_t> message{0x00, 0x01, 0x00, static_cast<std::uint8_t>(attribute.size()),
                                    0x21, 0x12, 0xa4, 0x42};
  message.insert(message.end(), kSampleId.begin(), kSampleId.end());
  message.insert(message.end(), attribute.begin(), attribute.end());
  return message;
}

TEST(StunMessage, RejectsMalformedValuesOfKnownAttributes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> attribute;
  };
  const Case cases[] = {
      {"priority of 5 bytes", {0x00, 0x24, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}},
      {"use-candidate with a value", {0x00, 0x25, 0x00, 0x04, 0, 0, 0, 0}},
      {"ice-controlling of 4 bytes", {0x80, 0x2a, 0x00, 0x04, 1, 2, 3, 4}},
      {"xor-mapped-address family 3",
       {0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}},
      {"xor-mapped-address IPv6 family, IPv4 length",
       {0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}},
      {"error-code class 2", {0x00, 0x09, 0x00, 0x04, 0x00, 0x00, 0x02, 0x00}},
      {"fingerprint not last", {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0, 0x00, 0x25, 0x00, 0x00}},
      {"integrity of 16 bytes", {0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseMessage(RequestWith(c.attribute))) << c.name;

  // An unknown attribute with padding is skipped, and the one after it still counts.
  auto skipped = ParseMessage(RequestWith({0x7f, 0xff, 0x00, 0x01, 0xaa, 0, 0, 0, 0x00, 0x25, 0x00, 0x00}));
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_TRUE(skipped->useCandidate);
  EXPECT_FALSE(VerifyIntegrity(*skipped, Bytes("any")));  // no MESSAGE-INTEGRITY at all
}

TEST(StunMessage, DetectsTamperingUnderIntegrity) {
  // Change the mapped address and recompute the fingerprint, so only the HMAC can notice.
  auto tampered = kSampleIPv4Response;
  tampered[44] ^= 0x01;  // x-address
  const std::size_t fingerprintOffset = tampered.size() - 8;
  const std::uint32_t crc = Fingerprint(std::span(tampered).first(fingerprintOffset));
  common::ByteWriter::StoreU32(tampered.data() + fingerprintOffset + 4, crc);
  auto message = ParseMessage(tampered);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_FALSE(VerifyIntegrity(*message, Bytes(kSamplePassword)));
}

TEST(StunMessage, IgnoresAttributesAfterIntegrity) {
  std::array<std::uint8_t, 256> buffer{};
  MessageBuilder builder(buffer, MessageClass::kRequest, kMethodBinding, kSampleId);
  builder.AddUsername("a:b");
  builder.AddMessageIntegrity(Bytes("pwd"));
  builder.AddPriority(7);  // outside the HMAC: must not count
  builder.AddFingerprint();
  auto bytes = builder.Finish();
  ASSERT_TRUE(bytes);
  auto message = ParseMessage(*bytes);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_FALSE(message->priority);
}

TEST(StunMessage, IsStunMessageSeparatesStunFromDtlsAndRtp) {
  EXPECT_TRUE(IsStunMessage(kSampleRequest));
  auto dtls = kSampleRequest;
  dtls[0] = 22;  // handshake record
  EXPECT_FALSE(IsStunMessage(dtls));
  auto rtp = kSampleRequest;
  rtp[0] = 0x80;
  EXPECT_FALSE(IsStunMessage(rtp));
  auto noCookie = kSampleRequest;
  noCookie[5] = 0;
  EXPECT_FALSE(IsStunMessage(noCookie));
  EXPECT_FALSE(IsStunMessage(std::span(kSampleRequest).first(19)));
}

}  // namespace
}  // namespace rtc::stun
