#include "rtc/srtp/context.hpp"

#include <gtest/gtest.h>

#include "test_packets.hpp"

namespace rtc::srtp {
namespace {

using testing::Hex;
using testing::MakeRtp;
using testing::MakeSenderReport;
using testing::RtpLength;
using testing::RtpShape;

MasterKey MasterFor(Profile profile) {
  const ProfileParams params = ParamsOf(profile);
  MasterKey master{std::vector<std::uint8_t>(params.keyLength), std::vector<std::uint8_t>(params.saltLength)};
  for (std::size_t i = 0; i < master.key.size(); ++i) master.key[i] = static_cast<std::uint8_t>(0x11 * i + 3);
  for (std::size_t i = 0; i < master.salt.size(); ++i) master.salt[i] = static_cast<std::uint8_t>(0x5a ^ i);
  return master;
}

class ContextTest : public ::testing::TestWithParam<Profile> {
 protected:
  void SetUp() override {
    sender_ = Context::Create(GetParam(), MasterFor(GetParam())).value();
    receiver_ = Context::Create(GetParam(), MasterFor(GetParam())).value();
  }

  std::vector<std::uint8_t> ProtectedRtp(std::uint16_t seq, std::uint32_t ssrc = 0x1234,
                                         RtpShape shape = {}) {
    auto packet = MakeRtp(seq, ssrc, shape, Context::kMaxTrailer);
    const auto length = sender_->ProtectRtp(packet, RtpLength(shape));
    EXPECT_TRUE(length) << (length ? "" : length.error().Text());
    packet.resize(length.value_or(0));
    return packet;
  }

  std::vector<std::uint8_t> ProtectedRtcp(std::uint32_t ssrc = 0x1234, std::uint32_t count = 1) {
    auto packet = MakeSenderReport(ssrc, count, Context::kMaxTrailer);
    const auto length = sender_->ProtectRtcp(packet, testing::kSenderReportLength);
    EXPECT_TRUE(length);
    packet.resize(length.value_or(0));
    return packet;
  }

  // Unprotects a copy and returns the error text, or "" on success.
  std::string UnprotectRtpText(std::vector<std::uint8_t> packet) {
    const auto r = receiver_->UnprotectRtp(packet, packet.size());
    return r ? "" : r.error().Text();
  }
  std::string UnprotectRtcpText(std::vector<std::uint8_t> packet) {
    const auto r = receiver_->UnprotectRtcp(packet, packet.size());
    return r ? "" : r.error().Text();
  }

  std::unique_ptr<Context> sender_;
  std::unique_ptr<Context> receiver_;
};

TEST_P(ContextTest, RtpRoundTripsAcrossHeaderShapesAndSequenceWrap) {
  const ProfileParams params = ParamsOf(GetParam());
  const RtpShape shapes[] = {{},
                             {.csrcCount = 2},
                             {.extensionWords = 3},
                             {.csrcCount = 1, .extensionWords = 1},
                             {.payloadSize = 0},
                             {.payloadSize = 1200}};
  std::uint16_t seq = 65530;  // the run crosses the wrap, so ROC 1 is used from packet 7 on
  for (int round = 0; round < 3; ++round) {
    for (const RtpShape& shape : shapes) {
      const auto plain = MakeRtp(seq, 0xcafe, shape);
      auto packet = ProtectedRtp(seq, 0xcafe, shape);
      ASSERT_EQ(packet.size(), plain.size() + params.rtpTagLength);
      const std::size_t header = plain.size() - shape.payloadSize;
      EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + header, packet.begin())) << "header stays clear";
      if (shape.payloadSize > 0) {
        EXPECT_NE(packet[header], plain[header]) << "payload is encrypted";
      }

      const auto length = receiver_->UnprotectRtp(packet, packet.size());
      ASSERT_TRUE(length) << length.error().Text() << " seq " << seq;
      packet.resize(*length);
      EXPECT_EQ(packet, plain);
      ++seq;
    }
  }
}

TEST_P(ContextTest, LatePacketFromBeforeTheWrapUsesThePreviousRolloverCounter) {
  const auto start = ProtectedRtp(65534);
  const auto beforeWrap = ProtectedRtp(65535);
  const auto afterWrap = ProtectedRtp(0);
  const auto further = ProtectedRtp(1);
  EXPECT_EQ(UnprotectRtpText(start), "");
  EXPECT_EQ(UnprotectRtpText(afterWrap), "");
  EXPECT_EQ(UnprotectRtpText(further), "");
  // The receiver is on ROC 1 now; the late packet only authenticates under ROC 0.
  EXPECT_EQ(UnprotectRtpText(beforeWrap), "");
  EXPECT_EQ(UnprotectRtpText(beforeWrap), "SRTP replayed");
}

TEST_P(ContextTest, ReceiverRejectsReplaysAndPacketsOlderThanTheWindow) {
  const auto first = ProtectedRtp(1000);
  EXPECT_EQ(UnprotectRtpText(first), "");
  EXPECT_EQ(UnprotectRtpText(first), "SRTP replayed");

  const auto old = ProtectedRtp(1001 - ReplayWindow::kSize);  // send side allows going back
  const auto fresh = ProtectedRtp(1001);
  EXPECT_EQ(UnprotectRtpText(fresh), "");
  EXPECT_EQ(UnprotectRtpText(old), "SRTP too old");
}

TEST_P(ContextTest, SenderAllowsARepeatedIndexAndRepeatsTheBytes) {
  const auto original = ProtectedRtp(42);
  const auto retransmission = ProtectedRtp(42);
  EXPECT_EQ(original, retransmission);
  EXPECT_EQ(UnprotectRtpText(retransmission), "");
  EXPECT_EQ(UnprotectRtpText(original), "SRTP replayed");
}

TEST_P(ContextTest, TamperedPacketIsRejectedAndLeavesTheWindowUntouched) {
  const auto genuine = ProtectedRtp(7);
  const std::size_t positions[] = {2, 9, 12, 100, genuine.size() - 1};  // seq, SSRC, payload, payload, tag
  for (std::size_t at : positions) {
    auto forged = genuine;
    forged[at] ^= 0x20;
    auto copy = forged;
    EXPECT_EQ(UnprotectRtpText(forged), "SRTP auth fail") << "byte " << at;
    // No plaintext of an unauthenticated packet is handed back.
    EXPECT_FALSE(receiver_->UnprotectRtp(copy, copy.size()));
    EXPECT_TRUE(std::all_of(copy.begin() + 12, copy.end() - ParamsOf(GetParam()).rtpTagLength,
                            [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(UnprotectRtpText(genuine), "");
}

TEST_P(ContextTest, ForgedSsrcsDoNotTakeStreamSlots) {
  for (std::uint32_t ssrc = 1; ssrc <= 3 * Context::kMaxStreams; ++ssrc) {
    auto forged = ProtectedRtp(1, 1);
    common::ByteWriter::StoreU32(forged.data() + 8, 0x10000 + ssrc);  // SSRC is authenticated
    EXPECT_EQ(UnprotectRtpText(forged), "SRTP auth fail");
  }
  for (std::uint32_t ssrc = 1; ssrc <= Context::kMaxStreams; ++ssrc) {
    EXPECT_EQ(UnprotectRtpText(ProtectedRtp(1, ssrc)), "") << "ssrc " << ssrc;
  }
  auto extra = Context::Create(GetParam(), MasterFor(GetParam())).value();
  auto packet = MakeRtp(1, 0x9999, {}, Context::kMaxTrailer);
  const std::size_t length = extra->ProtectRtp(packet, RtpLength({})).value();
  EXPECT_EQ(receiver_->UnprotectRtp(packet, length).error().Text(), "SRTP SSRC limit");
  EXPECT_EQ(sender_->ProtectRtp(packet, RtpLength({})).error().Text(), "SRTP SSRC limit") << "send side too";
  EXPECT_EQ(UnprotectRtpText(ProtectedRtp(2, 1)), "") << "known streams keep working";
}

TEST_P(ContextTest, StreamsKeepSeparateIndexes) {
  const auto a = ProtectedRtp(500, 0xaaaa);
  const auto b = ProtectedRtp(500, 0xbbbb);
  EXPECT_EQ(UnprotectRtpText(a), "");
  EXPECT_EQ(UnprotectRtpText(b), "");
  EXPECT_EQ(UnprotectRtpText(b), "SRTP replayed");
}

TEST_P(ContextTest, RejectsMalformedRtpAndShortBuffers) {
  auto packet = MakeRtp(1, 1, {.csrcCount = 15, .payloadSize = 0}, Context::kMaxTrailer);
  EXPECT_FALSE(sender_->ProtectRtp(packet, 20)) << "CSRC list runs past the packet";
  auto extension = MakeRtp(1, 1, {.extensionWords = 4, .payloadSize = 0}, Context::kMaxTrailer);
  EXPECT_FALSE(sender_->ProtectRtp(extension, 12 + 4 + 8)) << "extension runs past the packet";
  auto version1 = MakeRtp(1, 1, {}, Context::kMaxTrailer);
  version1[0] = 0x40;
  EXPECT_FALSE(sender_->ProtectRtp(version1, RtpLength({})));

  auto noRoom = MakeRtp(1, 1, {}, ParamsOf(GetParam()).rtpTagLength - 1);
  EXPECT_EQ(sender_->ProtectRtp(noRoom, RtpLength({})).error().Text(), "SRTP no room");
  EXPECT_FALSE(sender_->ProtectRtp(noRoom, noRoom.size() + 1));

  std::vector<std::uint8_t> tiny(8, 0x80);
  EXPECT_FALSE(receiver_->UnprotectRtp(tiny, tiny.size()));
  EXPECT_FALSE(receiver_->UnprotectRtcp(tiny, tiny.size()));
}

TEST_P(ContextTest, RtcpCarriesAnIncrementingEncryptedIndex) {
  const ProfileParams params = ParamsOf(GetParam());
  const std::size_t indexAt = testing::kSenderReportLength + (params.aead ? params.rtcpTagLength : 0);
  for (std::uint32_t expected = 0; expected < 3; ++expected) {
    const auto plain = MakeSenderReport(0x7777, expected);
    auto packet = ProtectedRtcp(0x7777, expected);
    ASSERT_EQ(packet.size(), plain.size() + 4 + params.rtcpTagLength);
    EXPECT_EQ(common::ByteReader::LoadU32(packet.data() + indexAt), 0x80000000u | expected);
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8, packet.begin())) << "first 8 octets stay clear";
    EXPECT_NE(packet[8], plain[8]);

    const auto length = receiver_->UnprotectRtcp(packet, packet.size());
    ASSERT_TRUE(length) << length.error().Text();
    packet.resize(*length);
    EXPECT_EQ(packet, plain);
  }
}

TEST_P(ContextTest, RtcpReplayAndTamperingAreRejected) {
  const auto first = ProtectedRtcp();
  const auto second = ProtectedRtcp();
  auto forged = second;
  forged[20] ^= 1;
  EXPECT_EQ(UnprotectRtcpText(forged), "SRTP auth fail");
  EXPECT_EQ(UnprotectRtcpText(second), "");
  EXPECT_EQ(UnprotectRtcpText(first), "");  // older but inside the window
  EXPECT_EQ(UnprotectRtcpText(first), "SRTP replayed");

  auto unencrypted = ProtectedRtcp();
  const ProfileParams params = ParamsOf(GetParam());
  const std::size_t indexAt = testing::kSenderReportLength + (params.aead ? params.rtcpTagLength : 0);
  unencrypted[indexAt] &= 0x7f;
  EXPECT_EQ(UnprotectRtcpText(unencrypted), "SRTCP E=0");
}

TEST_P(ContextTest, ContextsWithDifferentKeysDoNotInteroperate) {
  MasterKey other = MasterFor(GetParam());
  other.key[0] ^= 1;
  auto stranger = Context::Create(GetParam(), other).value();
  auto packet = ProtectedRtp(3);
  EXPECT_FALSE(stranger->UnprotectRtp(packet, packet.size()));
}

INSTANTIATE_TEST_SUITE_P(Profiles, ContextTest,
                         ::testing::Values(Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm),
                         [](const auto& info) {
                           return info.param == Profile::kAeadAes128Gcm ? "AeadAes128Gcm"
                                                                        : "Aes128CmHmacSha1_80";
                         });

TEST(Context, RejectsKeysOfTheWrongLength) {
  EXPECT_FALSE(Context::Create(Profile::kAeadAes128Gcm, MasterFor(Profile::kAes128CmHmacSha1_80)));
  EXPECT_FALSE(Context::Create(Profile::kAes128CmHmacSha1_80, MasterFor(Profile::kAeadAes128Gcm)));
}

}  // namespace
}  // namespace rtc::srtp
