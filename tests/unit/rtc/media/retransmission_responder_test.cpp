// When a NACKed packet is worth resending: once per round trip, a bounded number of times, while
// it can still be played, and within a share of what the viewer is first sent.
#include "rtc/media/retransmission_responder.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fake_output.hpp"
#include "rtc/media/header_extension_uris.hpp"
#include "rtc/rtcp/generic_nack.hpp"

namespace rtc::media {
namespace {

using namespace std::chrono_literals;
using Responder = RetransmissionResponder;

constexpr std::uint32_t kSsrc = 0x5EED;
constexpr std::size_t kHeader = 12;
const common::TimePoint kStart{10s};

// One connection's responder for one video stream, the source's buffer behind it and the
// connection's round-trip estimate.
struct Connection {
  explicit Connection(std::optional<common::Duration> measuredRoundTrip = std::nullopt,
                      bool toldPlayoutDelay = false) {
    if (measuredRoundTrip) roundTrip->Note(*measuredRoundTrip);
    StreamInfo stream;
    if (toldPlayoutDelay) stream.headerExtensions.push_back({std::string(kPlayoutDelayUri), 5});
    stream.ssrc = kSsrc;
    stream.payloadType = 96;
    stream.codec = {"video/VP8", 90000, 0, "", {{"nack", ""}}};
    stream.sentPackets = kept;
    stream.roundTrip = roundTrip;
    hook = responder.BindLocalStream(stream, kStart);
  }

  // The source keeps the packet (unless told not to) and this connection first sends it at `at`.
  void Send(std::uint16_t sequence, common::TimePoint at, std::size_t size = 1000, bool keep = true,
            bool sendHere = true) {
    std::vector<std::uint8_t> packet(size, 0x55);
    packet[0] = 0x80, packet[1] = 96;
    packet[2] = static_cast<std::uint8_t>(sequence >> 8), packet[3] = static_cast<std::uint8_t>(sequence);
    if (keep) {
      ASSERT_TRUE(kept->Store(packet, sequence, size - kHeader));
    }
    if (sendHere) {
      ASSERT_TRUE(hook->OnRtp({packet, sequence, 0, size - kHeader}, at));
    }
    firstSentBytes += size;
  }

  // The sequence numbers resent for one NACK of `lost` arriving at `at`; counts their bytes.
  std::vector<std::uint16_t> Nack(std::span<const std::uint16_t> lost, common::TimePoint at) {
    rtcp::GenericNack nack;
    nack.senderSsrc = 1;
    nack.mediaSsrc = kSsrc;
    nack.AddLost(lost);
    std::vector<std::uint8_t> bytes(4 + 4 * lost.size() + 16);
    bytes.resize(nack.Write(bytes));
    testing::FakeOutput output;
    responder.OnRemoteRtcp(bytes, at, output);
    std::vector<std::uint16_t> resent;
    for (const auto& packet : output.rtp) {
      resent.push_back(static_cast<std::uint16_t>(packet[2] << 8 | packet[3]));
      resentBytes += packet.size();
    }
    return resent;
  }
  bool NackOne(std::uint16_t sequence, common::TimePoint at) {
    const std::uint16_t lost[] = {sequence};
    return !Nack(lost, at).empty();
  }

  Responder responder;
  std::shared_ptr<RetransmissionBuffer> kept = std::make_shared<RetransmissionBuffer>();
  std::shared_ptr<RoundTripEstimate> roundTrip = std::make_shared<RoundTripEstimate>();
  std::shared_ptr<LocalStreamHook> hook;
  std::size_t firstSentBytes = 0;
  std::size_t resentBytes = 0;
};

TEST(RetransmissionResponderTest, FirstNackOfAPacket) {
  const common::Duration ageLimit = Responder::kAssumedPlayoutAllowance + Responder::kDefaultRoundTrip;
  struct Case {
    const char* what;
    bool kept;
    bool sentHere;
    common::Duration age;
    bool resent;
  };
  const Case cases[] = {
      {"sent and kept: repaired at once", true, true, 0ms, true},
      {"as old as a playout allowance and a round trip", true, true, ageLimit, true},
      {"older: it can no longer be played", true, true, ageLimit + 1ms, false},
      {"kept by the source, never sent here: its slot holds the packet 1024 before", true, false, 0ms, false},
      {"sent, not kept", false, true, 0ms, false},
  };
  for (const Case& c : cases) {
    Connection connection;
    if (!c.sentHere) connection.Send(static_cast<std::uint16_t>(7 - RetransmissionBuffer::kCapacity), kStart);
    connection.Send(7, kStart, 1000, c.kept, c.sentHere);
    EXPECT_EQ(connection.NackOne(7, kStart + c.age), c.resent) << c.what;
  }
}

// A repeat NACK within a round trip of the last resend asks for a copy still on its way; one a
// round trip later, for one that was lost too. Four copies in all, then no more.
TEST(RetransmissionResponderTest, RepeatNacksAreAnsweredOncePerRoundTripAndAtMostThreeTimes) {
  static_assert(Responder::kMaxResends == 3);
  Connection connection(40ms);
  connection.Send(7, kStart);
  struct Step {
    common::Duration at;
    bool resent;
  };
  const Step steps[] = {
      {5ms, true},     // first resend
      {30ms, false},   // 25 ms after it
      {44ms, false},   // 39 ms after it
      {45ms, true},    // a round trip after it: second resend
      {85ms, true},    // third resend
      {130ms, false},  // a round trip later, but three resends were enough
      {200ms, false},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(connection.NackOne(7, kStart + step.at), step.resent)
        << std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count() << " ms";
  }
  // Another packet has its own count.
  connection.Send(8, kStart + 200ms);
  EXPECT_TRUE(connection.NackOne(8, kStart + 200ms));
}

// The round trip that spaces resends and extends the age limit: the measured one, no less than
// the floor, and the default before anything is measured.
TEST(RetransmissionResponderTest, RoundTripIsMeasuredFlooredOrDefault) {
  struct Case {
    const char* what;
    std::optional<common::Duration> measured;
    common::Duration used;
  };
  const Case cases[] = {
      {"nothing measured yet", std::nullopt, Responder::kDefaultRoundTrip},
      {"a LAN's 2 ms", 2ms, Responder::kMinRoundTrip},
      {"a measured 60 ms", 60ms, 60ms},
      {"a congested path's 700 ms", 700ms, 700ms},
  };
  for (const Case& c : cases) {
    Connection connection(c.measured);
    connection.Send(7, kStart);
    EXPECT_TRUE(connection.NackOne(7, kStart)) << c.what;
    EXPECT_FALSE(connection.NackOne(7, kStart + c.used - 1ms)) << c.what;
    EXPECT_TRUE(connection.NackOne(7, kStart + c.used)) << c.what;

    const common::Duration ageLimit = Responder::kAssumedPlayoutAllowance + c.used;
    Connection fresh(c.measured);
    fresh.Send(7, kStart);
    fresh.Send(8, kStart);
    EXPECT_TRUE(fresh.NackOne(7, kStart + ageLimit)) << c.what;
    EXPECT_FALSE(fresh.NackOne(8, kStart + ageLimit + 1ms)) << c.what;
  }
}

// A viewer told a playout delay longer than the assumed allowance holds packets that much longer,
// so they are resent that much later; one not told it plays on at its own pace.
TEST(RetransmissionResponderTest, AgeLimitIsTheViewersPlayoutDelayWhenLonger) {
  struct Case {
    const char* what;
    std::optional<common::Duration> measured;
    bool told;
    common::Duration ageLimit;
  };
  const Case cases[] = {
      {"not told: the assumed allowance", 700ms, false, Responder::kAssumedPlayoutAllowance + 700ms},
      {"told, nothing measured: a delay of zero", std::nullopt, true,
       Responder::kAssumedPlayoutAllowance + Responder::kDefaultRoundTrip},
      {"told 110 ms at 60 ms: shorter than assumed", 60ms, true, Responder::kAssumedPlayoutAllowance + 60ms},
      {"told 320 ms at 200 ms", 200ms, true, 320ms + 200ms},
      {"told the cap of 400 ms at 700 ms", 700ms, true, 400ms + 700ms},
  };
  for (const Case& c : cases) {
    Connection connection(c.measured, c.told);
    connection.Send(7, kStart);
    connection.Send(8, kStart);
    EXPECT_TRUE(connection.NackOne(7, kStart + c.ageLimit)) << c.what;
    EXPECT_FALSE(connection.NackOne(8, kStart + c.ageLimit + 1ms)) << c.what;
  }
}

// A viewer that NACKs everything of the last second every 20 ms, while it is first sent
// `packetsPerSecond` full packets a second for five seconds: over every stretch between two of
// its NACKs, the resends stay within the share of the first sends plus the burst allowance, and
// the share is spent on repairs rather than withheld.
TEST(RetransmissionResponderTest, NackFloodIsAnsweredWithinTheShareOfFirstSends) {
  constexpr std::size_t kSize = kMaxRtpPacketSize;
  for (const int packetsPerSecond : {25, 104, 400}) {  // about 0.25, 1 and 4 Mbit/s
    Connection connection;
    std::vector<std::size_t> sentAtNack;    // first-sent bytes when each NACK arrived
    std::vector<std::size_t> resentAtNack;  // resent bytes after it was answered
    std::vector<common::TimePoint> sentAt;
    for (common::Duration t = 0ms; t < 5s; t += 20ms) {
      const common::TimePoint now = kStart + t;
      while (sentAt.size() < static_cast<std::size_t>(t / 1ms * packetsPerSecond / 1000)) {
        connection.Send(static_cast<std::uint16_t>(sentAt.size()), now, kSize);
        sentAt.push_back(now);
      }
      std::vector<std::uint16_t> lost;
      for (std::size_t i = 0; i < sentAt.size(); ++i) {
        if (now - sentAt[i] <= 1s) lost.push_back(static_cast<std::uint16_t>(i));
      }
      sentAtNack.push_back(connection.firstSentBytes);
      connection.Nack(lost, now);
      resentAtNack.push_back(connection.resentBytes);
    }
    for (std::size_t from = 0; from < sentAtNack.size(); ++from) {
      for (std::size_t to = from + 1; to < sentAtNack.size(); ++to) {
        const double allowed =
            Responder::kResendBurstBytes +
            Responder::kResendShare * static_cast<double>(sentAtNack[to] - sentAtNack[from]);
        ASSERT_LE(static_cast<double>(resentAtNack[to] - resentAtNack[from]), allowed)
            << packetsPerSecond << " packets/s, NACKs " << from << " to " << to;
      }
    }
    EXPECT_GE(static_cast<double>(connection.resentBytes),
              Responder::kResendShare * static_cast<double>(connection.firstSentBytes))
        << packetsPerSecond << " packets/s";
  }
}

// Honest losses on a low-rate stream, each NACKed once as soon as the gap shows, are all
// repaired on that NACK: the burst allowance covers what the share has not yet earned.
TEST(RetransmissionResponderTest, HonestLossesAreRepairedAtOnce) {
  struct Case {
    const char* what;
    std::size_t size;
    int packetsPerSecond;
    int lossEvery;  // every so many packets one is lost
    int lossRun;    // this many in a row
  };
  const Case cases[] = {
      {"one in ten at 40 kbit/s", 500, 10, 10, 1},
      {"one in fifty at 1 Mbit/s", kMaxRtpPacketSize, 104, 50, 1},
      {"runs of sixteen full packets at 1 Mbit/s", kMaxRtpPacketSize, 104, 400, 16},
  };
  for (const Case& c : cases) {
    Connection connection(50ms);
    const common::Duration interval = std::chrono::microseconds(1'000'000 / c.packetsPerSecond);
    int lost = 0;
    int repaired = 0;
    for (int i = 0; i < 1000; ++i) {
      const common::TimePoint sentAt = kStart + i * interval;
      connection.Send(static_cast<std::uint16_t>(i), sentAt, c.size);
      if (i % c.lossEvery != c.lossRun - 1) continue;
      std::vector<std::uint16_t> run;
      for (int j = i - c.lossRun + 1; j <= i; ++j) run.push_back(static_cast<std::uint16_t>(j));
      lost += c.lossRun;
      repaired += static_cast<int>(connection.Nack(run, sentAt + 10ms).size());
    }
    EXPECT_GT(lost, 0) << c.what;
    EXPECT_EQ(repaired, lost) << c.what;
  }
}

}  // namespace
}  // namespace rtc::media
