// Differential tests: what this library protects, libsrtp2 must unprotect, and the other way
// round, for both profiles, across the sequence-number wrap and with reordering.

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <memory>
#include <vector>

#include "rtc/srtp/context.hpp"
#include "test_packets.hpp"

namespace rtc::srtp {
namespace {

using testing::MakeRtp;
using testing::MakeSenderReport;
using testing::RtpLength;
using testing::RtpShape;

struct SessionDeleter {
  void operator()(srtp_ctx_t_* session) const { srtp_dealloc(session); }
};
using LibsrtpSession = std::unique_ptr<srtp_ctx_t_, SessionDeleter>;

MasterKey MasterFor(Profile profile) {
  const ProfileParams params = ParamsOf(profile);
  MasterKey master{std::vector<std::uint8_t>(params.keyLength), std::vector<std::uint8_t>(params.saltLength)};
  for (std::size_t i = 0; i < master.key.size(); ++i) master.key[i] = static_cast<std::uint8_t>(0x9d * i + 1);
  for (std::size_t i = 0; i < master.salt.size(); ++i)
    master.salt[i] = static_cast<std::uint8_t>(0xc3 - 7 * i);
  return master;
}

LibsrtpSession MakeLibsrtp(Profile profile, const MasterKey& master, srtp_ssrc_type_t direction) {
  srtp_policy_t policy{};
  if (profile == Profile::kAeadAes128Gcm) {
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
    srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
  } else {
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  }
  std::vector<std::uint8_t> keyAndSalt = master.key;
  keyAndSalt.insert(keyAndSalt.end(), master.salt.begin(), master.salt.end());
  policy.ssrc.type = direction;
  policy.key = keyAndSalt.data();  // copied by srtp_create
  policy.window_size = 128;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  EXPECT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
  return LibsrtpSession(session);
}

// The packets of one test run: two SSRCs interleaved, sequence numbers running over the wrap,
// a mix of header shapes, and pairs swapped so that late packets cross the ROC change.
struct PlannedPacket {
  std::uint16_t seq;
  std::uint32_t ssrc;
  RtpShape shape;
};

std::vector<PlannedPacket> PlanAcrossWrap() {
  const RtpShape shapes[] = {{.payloadSize = 1200},
                             {.csrcCount = 2, .payloadSize = 33},
                             {.extensionWords = 2, .payloadSize = 700},
                             {.payloadSize = 1}};
  std::vector<PlannedPacket> plan;
  for (int i = 0; i < 300; ++i) {
    const auto seq = static_cast<std::uint16_t>(65400 + i);
    plan.push_back({seq, 0x1111, shapes[i % 4]});
    plan.push_back({static_cast<std::uint16_t>(seq + 20000), 0x2222, shapes[(i + 1) % 4]});
  }
  for (std::size_t i = 0; i + 2 < plan.size(); i += 14) std::swap(plan[i], plan[i + 2]);  // same-SSRC reorder
  return plan;
}

class LibsrtpInterop : public ::testing::TestWithParam<Profile> {
 protected:
  // libsrtp2 refuses a second srtp_init without a shutdown in between.
  void SetUp() override { ASSERT_EQ(srtp_init(), srtp_err_status_ok); }
  void TearDown() override { srtp_shutdown(); }
};

TEST_P(LibsrtpInterop, LibsrtpUnprotectsOurRtpAndRtcp) {
  auto ours = Context::Create(GetParam(), MasterFor(GetParam())).value();
  auto theirs = MakeLibsrtp(GetParam(), MasterFor(GetParam()), ssrc_any_inbound);
  // Protect in send order, deliver in planned (partly reordered) order.
  for (const PlannedPacket& p : PlanAcrossWrap()) {
    const auto plain = MakeRtp(p.seq, p.ssrc, p.shape);
    auto packet = MakeRtp(p.seq, p.ssrc, p.shape, SRTP_MAX_TRAILER_LEN);
    const auto length = ours->ProtectRtp(packet, RtpLength(p.shape));
    ASSERT_TRUE(length) << length.error().Text();
    int size = static_cast<int>(*length);
    ASSERT_EQ(srtp_unprotect(theirs.get(), packet.data(), &size), srtp_err_status_ok) << "seq " << p.seq;
    packet.resize(static_cast<std::size_t>(size));
    ASSERT_EQ(packet, plain);
  }
  for (std::uint32_t n = 0; n < 40; ++n) {
    const auto plain = MakeSenderReport(0x1111, n);
    auto packet = MakeSenderReport(0x1111, n, SRTP_MAX_TRAILER_LEN);
    const auto length = ours->ProtectRtcp(packet, testing::kSenderReportLength);
    ASSERT_TRUE(length);
    int size = static_cast<int>(*length);
    ASSERT_EQ(srtp_unprotect_rtcp(theirs.get(), packet.data(), &size), srtp_err_status_ok) << "report " << n;
    packet.resize(static_cast<std::size_t>(size));
    ASSERT_EQ(packet, plain);
  }
}

TEST_P(LibsrtpInterop, WeUnprotectLibsrtpRtpAndRtcp) {
  auto theirs = MakeLibsrtp(GetParam(), MasterFor(GetParam()), ssrc_any_outbound);
  auto ours = Context::Create(GetParam(), MasterFor(GetParam())).value();
  // libsrtp estimates its sender ROC from the order it protects in, so protect in sequence order
  // and deliver reordered.
  auto plan = PlanAcrossWrap();
  std::vector<std::vector<std::uint8_t>> wire;
  for (const PlannedPacket& p : plan) {
    auto packet = MakeRtp(p.seq, p.ssrc, p.shape, SRTP_MAX_TRAILER_LEN);
    int size = static_cast<int>(RtpLength(p.shape));
    ASSERT_EQ(srtp_protect(theirs.get(), packet.data(), &size), srtp_err_status_ok);
    packet.resize(static_cast<std::size_t>(size));
    wire.push_back(std::move(packet));
  }
  for (std::size_t i = 0; i + 3 < wire.size(); i += 10) {
    std::swap(wire[i], wire[i + 3]);
    std::swap(plan[i], plan[i + 3]);
  }
  for (std::size_t i = 0; i < wire.size(); ++i) {
    const auto length = ours->UnprotectRtp(wire[i], wire[i].size());
    ASSERT_TRUE(length) << length.error().Text() << " seq " << plan[i].seq;
    wire[i].resize(*length);
    ASSERT_EQ(wire[i], MakeRtp(plan[i].seq, plan[i].ssrc, plan[i].shape));
  }
  for (std::uint32_t n = 0; n < 40; ++n) {
    auto packet = MakeSenderReport(0x2222, n, SRTP_MAX_TRAILER_LEN);
    int size = static_cast<int>(testing::kSenderReportLength);
    ASSERT_EQ(srtp_protect_rtcp(theirs.get(), packet.data(), &size), srtp_err_status_ok);
    const auto length = ours->UnprotectRtcp(packet, static_cast<std::size_t>(size));
    ASSERT_TRUE(length) << length.error().Text() << " report " << n;
    packet.resize(*length);
    ASSERT_EQ(packet, MakeSenderReport(0x2222, n));
  }
}

TEST_P(LibsrtpInterop, SrtpBytesAreIdentical) {
  auto ours = Context::Create(GetParam(), MasterFor(GetParam())).value();
  auto theirs = MakeLibsrtp(GetParam(), MasterFor(GetParam()), ssrc_any_outbound);
  for (int i = 0; i < 80; ++i) {
    const auto seq = static_cast<std::uint16_t>(65500 + i);
    const RtpShape shape{.extensionWords = static_cast<std::uint16_t>(i % 2), .payloadSize = 100u + i};
    auto mine = MakeRtp(seq, 0x3333, shape, SRTP_MAX_TRAILER_LEN);
    auto reference = mine;
    const auto length = ours->ProtectRtp(mine, RtpLength(shape));
    int size = static_cast<int>(RtpLength(shape));
    ASSERT_EQ(srtp_protect(theirs.get(), reference.data(), &size), srtp_err_status_ok);
    ASSERT_EQ(length.value(), static_cast<std::size_t>(size));
    ASSERT_EQ(mine, reference) << "seq " << seq;
  }
}

TEST_P(LibsrtpInterop, ReplayedLibsrtpPacketIsRejected) {
  auto theirs = MakeLibsrtp(GetParam(), MasterFor(GetParam()), ssrc_any_outbound);
  auto ours = Context::Create(GetParam(), MasterFor(GetParam())).value();
  auto packet = MakeRtp(9, 0x4444, {}, SRTP_MAX_TRAILER_LEN);
  int size = static_cast<int>(RtpLength({}));
  ASSERT_EQ(srtp_protect(theirs.get(), packet.data(), &size), srtp_err_status_ok);
  auto copy = packet;
  ASSERT_TRUE(ours->UnprotectRtp(packet, static_cast<std::size_t>(size)));
  EXPECT_EQ(ours->UnprotectRtp(copy, static_cast<std::size_t>(size)).error().Text(), "SRTP replayed");
}

INSTANTIATE_TEST_SUITE_P(Profiles, LibsrtpInterop,
                         ::testing::Values(Profile::kAes128CmHmacSha1_80, Profile::kAeadAes128Gcm),
                         [](const auto& info) {
                           return info.param == Profile::kAeadAes128Gcm ? "AeadAes128Gcm"
                                                                        : "Aes128CmHmacSha1_80";
                         });

}  // namespace
}  // namespace rtc::srtp
