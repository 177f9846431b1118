#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <vector>

#include "rtc/pc/secure_rtp_transport.hpp"
#include "rtc/srtp/context.hpp"

namespace rtc::pc {
namespace {

using boost::asio::ip::udp;

// A sender and a receiver context sharing one master key, and a loopback socket to send to.
class SecureTransportTest : public ::testing::Test {
 protected:
  static srtp::MasterKey Key() {
    srtp::MasterKey key;
    key.key.assign(16, 0x2b);
    key.salt.assign(14, 0x5c);
    return key;
  }
  std::unique_ptr<srtp::Context> NewContext() {
    auto context = srtp::Context::Create(srtp::Profile::kAes128CmHmacSha1_80, Key());
    EXPECT_TRUE(context);
    return std::move(*context);
  }
  // Loopback delivery completes inside sendto, so a non-blocking read sees what was sent.
  std::optional<std::vector<std::uint8_t>> Received() {
    std::array<std::uint8_t, 2048> buffer;
    const auto n = ::recv(receiver_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
  }
  void UsePath() { transport_.SetPath(SendPath::Make(sendSocket_, receiver_.local_endpoint())); }

  boost::asio::io_context io_;
  udp::socket receiver_{io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<udp::socket> sendSocket_ =
      std::make_shared<udp::socket>(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  SecureRtpTransport transport_;
  // An RTCP receiver report without blocks (RFC 3550 section 6.4.2).
  const std::array<std::uint8_t, 8> rr_{0x80, 201, 0, 1, 0x11, 0x22, 0x33, 0x44};
};

std::vector<std::uint8_t> RtpPacket(std::uint16_t sequence) {
  std::vector<std::uint8_t> packet = {
      0x80, 96, std::uint8_t(sequence >> 8), std::uint8_t(sequence), 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef};
  for (int i = 0; i < 100; ++i) packet.push_back(std::uint8_t(i));
  return packet;
}

TEST_F(SecureTransportTest, NothingGoesOutWithoutKeysOrPath) {
  UsePath();
  auto written = transport_.WriteRtcp(rr_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "the DTLS transport has not started yet");
  auto packet = RtpPacket(1);
  packet.resize(packet.size() + media::kSrtpTrailerRoom);
  transport_.SendRtp(packet, packet.size() - media::kSrtpTrailerRoom);
  EXPECT_FALSE(Received());

  transport_.SetPath(nullptr);
  transport_.Start(NewContext());
  EXPECT_FALSE(transport_.WriteRtcp(rr_));
  transport_.SendRtp(packet, packet.size() - media::kSrtpTrailerRoom);
  EXPECT_FALSE(Received());
}

TEST_F(SecureTransportTest, SendsOneProtectedDatagramPerPacketThatTheRemoteContextOpens) {
  UsePath();
  transport_.Start(NewContext());
  auto receive = NewContext();

  ASSERT_TRUE(transport_.WriteRtcp(rr_));
  auto rtcp = Received();
  ASSERT_TRUE(rtcp);
  EXPECT_GT(rtcp->size(), rr_.size());  // SRTCP index and tag
  auto opened = receive->UnprotectRtcp(*rtcp, rtcp->size());
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(std::vector(rtcp->begin(), rtcp->begin() + *opened), std::vector(rr_.begin(), rr_.end()));

  const auto original = RtpPacket(7);
  for (int send = 0; send < 2; ++send) {  // a retransmission resends the same sequence number
    auto buffer = original;
    buffer.resize(buffer.size() + media::kSrtpTrailerRoom);
    transport_.SendRtp(buffer, original.size());
  }
  auto first = Received();
  auto second = Received();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);  // byte-identical, so the keystream repeats over the same plaintext
  auto rtp = receive->UnprotectRtp(*first, first->size());
  ASSERT_TRUE(rtp) << rtp.error().Text();
  EXPECT_EQ(std::vector(first->begin(), first->begin() + *rtp), original);
}

TEST_F(SecureTransportTest, StopEndsSendingForGood) {
  UsePath();
  transport_.Start(NewContext());
  transport_.Stop();
  UsePath();
  transport_.Start(NewContext());
  auto written = transport_.WriteRtcp(rr_);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Text(), "the DTLS transport has not started yet");
  EXPECT_FALSE(Received());
}

TEST_F(SecureTransportTest, RefusesRtcpLargerThanItsBuffer) {
  UsePath();
  transport_.Start(NewContext());
  std::vector<std::uint8_t> big(SecureRtpTransport::kMaxRtcpSize + 4, 0);
  big[0] = 0x80;
  big[1] = 201;
  EXPECT_FALSE(transport_.WriteRtcp(big));
  EXPECT_FALSE(Received());
}

}  // namespace
}  // namespace rtc::pc
