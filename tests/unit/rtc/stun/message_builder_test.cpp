#include "rtc/stun/message_builder.hpp"

#include <gtest/gtest.h>

#include <array>

#include "rtc/stun/message.hpp"

namespace rtc::stun {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunMessageBuilder, ReproducesTheSampleIPv4ResponseTail) {
  // RFC 5769 section 2.2 without its SOFTWARE attribute: the mapped address must encode to the
  // sample's bytes and the trailer must verify.
  const TransactionId sampleId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  std::array<std::uint8_t, 128> buffer{};
  MessageBuilder builder(buffer, MessageClass::kSuccessResponse, kMethodBinding, sampleId);
  builder.AddXorMappedAddress({Address::Family::kIPv4, {192, 0, 2, 1}, 32853});
  builder.AddMessageIntegrity(Bytes("VOkJxbRl1RmTxUk/WvJxBt"));
  builder.AddFingerprint();
  auto bytes = builder.Finish();
  ASSERT_TRUE(bytes);
  const std::array<std::uint8_t, 12> expectedAttribute{0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                                       0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};
  EXPECT_TRUE(std::equal(expectedAttribute.begin(), expectedAttribute.end(), bytes->begin() + 20));
  EXPECT_EQ(bytes->size(), 20u + 12 + 24 + 8);
  EXPECT_EQ((*bytes)[2] << 8 | (*bytes)[3], 44);
  auto message = ParseMessage(*bytes);
  ASSERT_TRUE(message) << message.error().Text();
  EXPECT_TRUE(message->hasFingerprint);
  EXPECT_TRUE(VerifyIntegrity(*message, Bytes("VOkJxbRl1RmTxUk/WvJxBt")));
}

TEST(StunMessageBuilder, RoundTripsEveryIceAttribute) {
  const Address v6{Address::Family::kIPv6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5000};
  std::array<std::uint8_t, 256> buffer{};
  MessageBuilder builder(buffer, MessageClass::kErrorResponse, kMethodBinding, kId);
  builder.AddUsername("remote:local");  // 12 bytes: no padding
  builder.AddUsername("ignored-second-copy");
  builder.AddPriority(0x6e7f1eff);
  builder.AddUseCandidate();
  builder.AddIceControlling(0x0102030405060708);
  builder.AddIceControlled(0x1112131415161718);
  builder.AddErrorCode(487, "Role Conflict");  // 13 bytes: padded
  builder.AddXorMappedAddress(v6);
  builder.AddMessageIntegrity(Bytes("secret"));
  builder.AddFingerprint();
  auto bytes = builder.Finish();
  ASSERT_TRUE(bytes);
  auto m = ParseMessage(*bytes);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->messageClass, MessageClass::kErrorResponse);
  EXPECT_EQ(m->transactionId, kId);
  EXPECT_EQ(m->username, "remote:local");
  EXPECT_EQ(m->priority, 0x6e7f1effu);
  EXPECT_TRUE(m->useCandidate);
  EXPECT_EQ(m->iceControlling, 0x0102030405060708u);
  EXPECT_EQ(m->iceControlled, 0x1112131415161718u);
  ASSERT_TRUE(m->errorCode);
  EXPECT_EQ(m->errorCode->code, 487);
  EXPECT_EQ(m->errorCode->reason, "Role Conflict");
  EXPECT_EQ(m->xorMappedAddress, v6);
  EXPECT_TRUE(VerifyIntegrity(*m, Bytes("secret")));
  EXPECT_FALSE(VerifyIntegrity(*m, Bytes("Secret")));
}

TEST(StunMessageBuilder, MessageTypeInterleavesClassAndMethod) {
  struct Case {
    MessageClass messageClass;
    std::uint16_t method;
    std::uint16_t type;
  };
  const Case cases[] = {{MessageClass::kRequest, 0x001, 0x0001},
                        {MessageClass::kIndication, 0x001, 0x0011},
                        {MessageClass::kSuccessResponse, 0x001, 0x0101},
                        {MessageClass::kErrorResponse, 0x001, 0x0111},
                        {MessageClass::kRequest, 0xfff, 0x3eef}};
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMessageType(c.messageClass, c.method), c.type);
    EXPECT_EQ(MessageClassOf(c.type), c.messageClass);
    EXPECT_EQ(MethodOf(c.type), c.method);
  }
}

TEST(StunMessageBuilder, ReportsABufferTooSmall) {
  std::array<std::uint8_t, 40> buffer{};
  MessageBuilder builder(buffer, MessageClass::kRequest, kMethodBinding, kId);
  builder.AddUsername("a-username-that-does-not-fit-the-buffer");
  builder.AddMessageIntegrity(Bytes("pwd"));
  builder.AddFingerprint();
  EXPECT_FALSE(builder.Finish());
}

}  // namespace
}  // namespace rtc::stun
