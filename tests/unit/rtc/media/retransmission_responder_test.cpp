// When a NACKed packet is worth resending: once per round trip, a bounded number of times, while
// it can still be played, and within a share of what the viewer is first sent; and how a run of
// resends is paced.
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
    // Noted until the playout delay told to the viewer has risen to the path's.
    for (int i = 0; measuredRoundTrip && i < 16; ++i) roundTrip->Note(*measuredRoundTrip);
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

  // The sequence numbers resent at once for one NACK of `lost` arriving at `at`, after the
  // paced resends due before it; counts their bytes.
  std::vector<std::uint16_t> Nack(std::span<const std::uint16_t> lost, common::TimePoint at) {
    RunTimersUntil(at);
    rtcp::GenericNack nack;
    nack.senderSsrc = 1;
    nack.mediaSsrc = kSsrc;
    nack.AddLost(lost);
    std::vector<std::uint8_t> bytes(4 + 4 * lost.size() + 16);
    bytes.resize(nack.Write(bytes));
    testing::FakeOutput output;
    responder.OnRemoteRtcp(bytes, at, output);
    return Record(output, at);
  }
  bool NackOne(std::uint16_t sequence, common::TimePoint at) {
    const std::uint16_t lost[] = {sequence};
    return !Nack(lost, at).empty();
  }
  // Runs the responder's timer at each deadline up to `until`, as the connection does; returns
  // what it resent.
  std::vector<std::uint16_t> RunTimersUntil(common::TimePoint until) {
    std::vector<std::uint16_t> resent;
    for (auto due = responder.NextDeadline(); due && *due <= until; due = responder.NextDeadline()) {
      testing::FakeOutput output;
      responder.OnTimer(*due, {}, output);
      const auto sent = Record(output, *due);
      resent.insert(resent.end(), sent.begin(), sent.end());
    }
    return resent;
  }
  std::vector<std::uint16_t> RunTimersToTheEnd() { return RunTimersUntil(common::TimePoint::max()); }

  std::vector<std::uint16_t> Record(const testing::FakeOutput& output, common::TimePoint at) {
    std::vector<std::uint16_t> resent;
    for (const auto& packet : output.rtp) {
      resent.push_back(static_cast<std::uint16_t>(packet[2] << 8 | packet[3]));
      resentBytes += packet.size();
      resentAt.push_back(at);
    }
    resendsRefused += output.resendsRefused;
    return resent;
  }

  Responder responder;
  std::shared_ptr<RetransmissionBuffer> kept = std::make_shared<RetransmissionBuffer>();
  std::shared_ptr<RoundTripEstimate> roundTrip = std::make_shared<RoundTripEstimate>();
  std::shared_ptr<LocalStreamHook> hook;
  std::size_t firstSentBytes = 0;
  std::size_t resentBytes = 0;
  std::vector<common::TimePoint> resentAt;
  std::size_t resendsRefused = 0;  // by the budget, as the output was told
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

// A repeat NACK within three quarters of a round trip of the last resend asks for a copy still
// on its way; one later, for one that was lost too (a viewer re-asks on its own estimate of the
// round trip, which may fall a little short of ours). Four copies in all, then no more.
TEST(RetransmissionResponderTest, RepeatNacksAreAnsweredOncePerRoundTripAndAtMostThreeTimes) {
  static_assert(Responder::kMaxResends == 3);
  static_assert(Responder::kRepeatSpacing == 0.75);
  Connection connection(40ms);
  connection.Send(7, kStart);
  struct Step {
    common::Duration at;
    bool resent;
  };
  const Step steps[] = {
      {5ms, true},     // first resend
      {20ms, false},   // 15 ms after it
      {34ms, false},   // 29 ms after it
      {35ms, true},    // three quarters of a round trip after it: second resend
      {65ms, true},    // third resend
      {130ms, false},  // later still, but three resends were enough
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

// On a 100 ms path, a viewer re-asking every 100 ms (libwebrtc's receiver on a receive-only
// connection) gets its second copy on its first repeat, even when that repeat reaches us a little
// short of our measured round trip: one lost resend is repaired while the packet can be played.
TEST(RetransmissionResponderTest, ALostResendIsRepairedOnTheViewersFirstRepeat) {
  for (const common::Duration repeatArrives : {94ms, 100ms, 106ms}) {
    Connection connection(104ms, true);
    connection.Send(7, kStart);
    EXPECT_TRUE(connection.NackOne(7, kStart + 105ms));
    EXPECT_TRUE(connection.NackOne(7, kStart + 105ms + repeatArrives))
        << std::chrono::duration_cast<std::chrono::milliseconds>(repeatArrives).count() << " ms";
  }
}

// The round trip that spaces repeat resends and extends the age limit: the measured one, no less than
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
    const auto spacing = std::chrono::duration_cast<common::Duration>(c.used * Responder::kRepeatSpacing);
    EXPECT_TRUE(connection.NackOne(7, kStart)) << c.what;
    EXPECT_FALSE(connection.NackOne(7, kStart + spacing - 1ms)) << c.what;
    EXPECT_TRUE(connection.NackOne(7, kStart + spacing)) << c.what;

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
    connection.RunTimersToTheEnd();
    sentAtNack.push_back(connection.firstSentBytes);
    resentAtNack.push_back(connection.resentBytes);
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
    EXPECT_GT(connection.resendsRefused, 0u) << packetsPerSecond << " packets/s";
  }
}

// Honest losses on a low-rate stream, each NACKed once as soon as the gap shows, are all
// repaired for that NACK (a run of them paced out before the next): the burst allowance covers
// what the share has not yet earned.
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
    std::size_t lost = 0;
    for (int i = 0; i < 1000; ++i) {
      const common::TimePoint sentAt = kStart + i * interval;
      connection.RunTimersUntil(sentAt);
      connection.Send(static_cast<std::uint16_t>(i), sentAt, c.size);
      if (i % c.lossEvery != c.lossRun - 1) continue;
      std::vector<std::uint16_t> run;
      for (int j = i - c.lossRun + 1; j <= i; ++j) run.push_back(static_cast<std::uint16_t>(j));
      lost += run.size();
      connection.Nack(run, sentAt + 10ms);
    }
    connection.RunTimersToTheEnd();
    EXPECT_GT(lost, 0u) << c.what;
    EXPECT_EQ(connection.resentAt.size(), lost) << c.what;
    EXPECT_EQ(connection.resendsRefused, 0u) << c.what;
  }
}

// A key frame of sixteen full packets lost whole, after a steady stream: its repairs leave a
// chunk of four at a time, each next chunk once the last has drained at twice the rate the viewer
// was first sent; before that rate is known, all at once. A repair that waited past the age limit
// is dropped.
TEST(RetransmissionResponderTest, ARunOfResendsLeavesAChunkAtATimeAtTwiceTheStreamsRate) {
  constexpr std::size_t kSize = kMaxRtpPacketSize;
  static_assert(Responder::kPacedChunkBytes == 4 * kSize && Responder::kPacedRateFactor == 2.0);
  struct Case {
    const char* what;
    int packetsPerSecond;
    common::Duration steady;
    std::vector<std::size_t> chunks;  // packets resent at each moment, in order
  };
  const Case cases[] = {
      {"the rate not yet known", 104, 300ms, {16}},
      {"at about 1 Mbit/s", 104, 2s, {4, 4, 4, 4}},
      {"at about 0.1 Mbit/s: the last chunk would be too old", 10, 2s, {4, 4, 4}},
  };
  for (const Case& c : cases) {
    Connection connection(50ms);
    std::uint16_t next = 0;
    const common::Duration interval = std::chrono::microseconds(1'000'000 / c.packetsPerSecond);
    for (common::Duration t = 0ms; t < c.steady; t += interval) connection.Send(next++, kStart + t, kSize);
    const common::TimePoint keyFrameAt = kStart + c.steady;
    std::vector<std::uint16_t> keyFrame;
    for (int i = 0; i < 16; ++i) {
      keyFrame.push_back(next);
      connection.Send(next++, keyFrameAt, kSize);
    }
    const common::TimePoint nackAt = keyFrameAt + 10ms;
    const double rate = static_cast<double>(connection.firstSentBytes) /
                        std::chrono::duration<double>(nackAt - kStart).count();
    connection.Nack(keyFrame, nackAt);
    connection.RunTimersToTheEnd();

    std::vector<std::size_t> chunks;
    std::vector<common::TimePoint> chunkTimes;
    for (const common::TimePoint at : connection.resentAt) {
      if (chunkTimes.empty() || chunkTimes.back() != at) {
        chunkTimes.push_back(at);
        chunks.push_back(0);
      }
      ++chunks.back();
    }
    EXPECT_EQ(chunks, c.chunks) << c.what;
    EXPECT_EQ(chunkTimes.front(), nackAt) << c.what;
    const auto drain = std::chrono::duration<double>(static_cast<double>(4 * kSize) / (2 * rate));
    for (std::size_t i = 1; i < chunkTimes.size(); ++i) {
      EXPECT_NEAR(std::chrono::duration<double>(chunkTimes[i] - chunkTimes[i - 1]).count(), drain.count(),
                  1e-5)
          << c.what << ", chunk " << i;
    }
  }
}

}  // namespace
}  // namespace rtc::media
