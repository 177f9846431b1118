#include "rtc/srtp/aes_gcm_transform.hpp"

#include <gtest/gtest.h>

#include "rtc/srtp/context.hpp"
#include "test_packets.hpp"

namespace rtc::srtp {
namespace {

using testing::Hex;

// RFC 7714 sections 16.1 and 17.1 start from these session keys (salt "Quid pro quo").
SessionKeys Rfc7714Keys() {
  return {.cipherKey = Hex("000102030405060708090a0b0c0d0e0f"),
          .salt = Hex("517569642070726f2071756f"),
          .authKey = {}};
}

// Section 16.1: header (SSRC 0x5501a0b2, SEQ 0xf17b, ROC 0) and "Gallia est omnis divisa in
// partes tres".
const auto kRtpPlain =
    Hex("8040f17b 8041f8d3 5501a0b2"
        "47616c6c 69612065 7374206f 6d6e6973 20646976 69736120 696e2070 61727465 73207472 6573");
const auto kRtpProtected =
    Hex("8040f17b 8041f8d3 5501a0b2"
        "f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f 42a5f47a 51c7d19b 36de3adf 8833"
        "899d7f27 beb16a91 52cf765e e4390cce");  // tag

// Section 17.1: a sender report from SSRC "Mars" with SRTCP index 0x5d4.
const auto kRtcpPlain =
    Hex("81c8000d 4d617273"
        "4e545031 4e545032 52545020 0000042a 0000e930 4c756e61"
        "deadbeef deadbeef deadbeef deadbeef deadbeef");
const auto kRtcpProtected =
    Hex("81c8000d 4d617273"
        "63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d c676a5f1 730d6fda 4ce09b46 86303ded 0bb9275b"
        "c84aa458 96cf4d2f c5abf872 45d9eade"  // tag
        "800005d4");                           // E || SRTCP index

TEST(AesGcmTransform, IvsMatchRfc7714) {
  const auto salt = Hex("517569642070726f2071756f");
  const std::span<const std::uint8_t, 12> s(salt.data(), 12);
  EXPECT_EQ(MakeGcmIv(s, 0x5501a0b2, 0xf17b),
            (GcmIv{0x51, 0x75, 0x3c, 0x65, 0x80, 0xc2, 0x72, 0x6f, 0x20, 0x71, 0x84, 0x14}));
  EXPECT_EQ(MakeGcmIv(s, 0x4d617273, 0x5d4),
            (GcmIv{0x51, 0x75, 0x24, 0x05, 0x52, 0x03, 0x72, 0x6f, 0x20, 0x71, 0x70, 0xbb}));
}

TEST(AesGcmTransform, ProtectsRfc7714RtpAndRtcpVectors) {
  auto transform = AesGcmTransform::Create(Rfc7714Keys(), Rfc7714Keys()).value();

  auto rtp = kRtpPlain;
  rtp.resize(kRtpPlain.size() + 16);
  const RtpUnit rtpUnit{.packet = std::span(rtp).first(kRtpPlain.size()),
                        .headerLength = 12,
                        .ssrc = 0x5501a0b2,
                        .index = 0xf17b};
  ASSERT_TRUE(transform->ProtectRtp(rtpUnit, std::span(rtp).subspan(kRtpPlain.size())));
  EXPECT_EQ(rtp, kRtpProtected);

  auto rtcp = kRtcpPlain;
  rtcp.resize(kRtcpPlain.size() + 16);
  const std::array<std::uint8_t, 4> indexWord{0x80, 0x00, 0x05, 0xd4};
  const RtcpUnit rtcpUnit{.packet = std::span(rtcp).first(kRtcpPlain.size()),
                          .ssrc = 0x4d617273,
                          .index = 0x5d4,
                          .indexWord = indexWord};
  ASSERT_TRUE(transform->ProtectRtcp(rtcpUnit, std::span(rtcp).subspan(kRtcpPlain.size())));
  rtcp.insert(rtcp.end(), indexWord.begin(), indexWord.end());
  EXPECT_EQ(rtcp, kRtcpProtected);
}

// Through the context, so the SRTCP trailer layout (tag, then E || index) is read as RFC 7714 has it.
TEST(AesGcmTransform, ContextUnprotectsRfc7714Vectors) {
  auto context =
      Context::CreateFromSessionKeys(Profile::kAeadAes128Gcm, Rfc7714Keys(), Rfc7714Keys()).value();
  auto rtp = kRtpProtected;
  ASSERT_EQ(context->UnprotectRtp(rtp, rtp.size()).value(), kRtpPlain.size());
  rtp.resize(kRtpPlain.size());
  EXPECT_EQ(rtp, kRtpPlain);

  auto rtcp = kRtcpProtected;
  ASSERT_EQ(context->UnprotectRtcp(rtcp, rtcp.size()).value(), kRtcpPlain.size());
  rtcp.resize(kRtcpPlain.size());
  EXPECT_EQ(rtcp, kRtcpPlain);
}

TEST(AesGcmTransform, RejectsAnyFlippedBit) {
  auto transform = AesGcmTransform::Create(Rfc7714Keys(), Rfc7714Keys()).value();
  for (std::size_t at : {std::size_t{1}, std::size_t{11}, std::size_t{12}, std::size_t{40}, std::size_t{55},
                         kRtpProtected.size() - 1}) {
    auto packet = kRtpProtected;
    packet[at] ^= 0x04;
    const std::size_t body = packet.size() - 16;
    const RtpUnit unit{
        .packet = std::span(packet).first(body), .headerLength = 12, .ssrc = 0x5501a0b2, .index = 0xf17b};
    EXPECT_FALSE(transform->UnprotectRtp(unit, std::span(packet).subspan(body))) << "byte " << at;
  }
}

}  // namespace
}  // namespace rtc::srtp
