#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/rtp/rtp_packet.hpp"
#include "sidecar/fan_out.hpp"
#include "sidecar/state.hpp"

namespace sidecar::concurrency {
namespace {

using namespace std::chrono_literals;

// Records the sequence numbers that reach one peer, in the order they were sent.
class RecordingTransport : public rtc::media::RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    rtc::rtp::RtpPacket packet;
    ASSERT_TRUE(rtc::rtp::ParseRtp(buffer.first(length), packet));
    std::lock_guard lock(mu_);
    sequenceNumbers_.push_back(packet.sequenceNumber);
  }
  std::vector<std::uint16_t> Received() {
    std::lock_guard lock(mu_);
    return sequenceNumbers_;
  }

 private:
  std::mutex mu_;
  std::vector<std::uint16_t> sequenceNumbers_;
};

struct Viewer {
  std::shared_ptr<Peer> peer = std::make_shared<Peer>();
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<RecordingTransport> audio = std::make_shared<RecordingTransport>();

  explicit Viewer(std::uint32_t ssrc) {
    peer->VideoTrack =
        *rtc::media::LocalRtpTrack::Create({"video/VP8", 90000, 0, "", {}}, "video", "vexlo-stream");
    peer->VideoTrack->Bind({ssrc, 96, nullptr, transport});
    peer->AudioTrack =
        *rtc::media::LocalRtpTrack::Create({"audio/opus", 48000, 2, "", {}}, "audio", "vexlo-stream");
    peer->AudioTrack->Bind({ssrc + 1, 111, nullptr, audio});
    peer->Active = true;
  }
};

class FanOutShards : public ::testing::Test {
 protected:
  static constexpr std::size_t kThreads = 4;

  // Each new peer gets a shard of its own while there are empty ones.
  explicit FanOutShards(std::size_t threads = kThreads) : fanOut_(threads, lock_, /*peersPerShardFirst=*/1) {
    fanOut_.Start();
  }

  // `releaseAt` unset: at once. `now` is what ingest read from the clock as the datagram came.
  void Deliver(std::uint16_t sequenceNumber, MediaStream stream = MediaStream::kVideo,
               common::TimePoint releaseAt = {}, common::TimePoint now = common::Clock::now()) {
    PacketSlot& slot = fanOut_.NextSlot(stream);
    rtc::rtp::RtpPacket packet;
    packet.version = 2;
    packet.payloadType = 96;
    packet.sequenceNumber = sequenceNumber;
    packet.ssrc = 1;
    const std::array<std::uint8_t, 20> payload{};
    packet.payload = payload;
    const std::size_t size = rtc::rtp::SerializeRtp(packet, slot.bytes);
    ASSERT_TRUE(rtc::rtp::ParseRtp(std::span(slot.bytes).first(size), slot.packet));
    if (releaseAt != common::TimePoint{}) slot.releaseAt = releaseAt;
    fanOut_.Deliver(stream, slot, now);
  }
  void DeliverRange(std::uint16_t first, std::uint16_t count) {
    for (std::uint16_t i = 0; i < count; ++i) Deliver(static_cast<std::uint16_t>(first + i));
  }
  void Add(const Viewer& viewer) {
    common::WriterLock lock(lock_);
    fanOut_.AddPeer(lock_, viewer.peer);
  }
  void Remove(const Viewer& viewer) {
    common::WriterLock lock(lock_);
    fanOut_.RemovePeer(lock_, *viewer.peer);
  }
  static std::vector<std::uint16_t> Range(std::uint16_t first, std::uint16_t count) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint16_t>(first + i));
    return out;
  }
  static bool WaitFor(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }
  static bool WaitForCount(RecordingTransport& transport, std::size_t count) {
    return WaitFor([&] { return transport.Received().size() >= count; });
  }
  bool WaitForTimed(std::uint64_t count) {
    return WaitFor([&] { return fanOut_.Durations().Read().count >= count; });
  }

  common::SharedMutex lock_;
  FanOut fanOut_;
};

// Threads whose shards stay empty are never woken for packets, so they must not hold the ring up;
// a shard that gains a peer after many rings went by starts with what comes from then on, in
// order, and one that empties and fills again does the same.
TEST_F(FanOutShards, IdleShardsNeitherHoldTheRingNorReplayItWhenTheyFill) {
  Viewer first(101), second(102), third(103);
  Add(first);
  constexpr auto kRings = static_cast<std::uint16_t>(3 * FanOut::kSlotsPerStream);
  DeliverRange(0, kRings);
  ASSERT_TRUE(WaitForCount(*first.transport, kRings));

  Add(second);  // the second shard, idle all along
  DeliverRange(kRings, 100);
  ASSERT_TRUE(WaitForCount(*second.transport, 100));
  EXPECT_EQ(second.transport->Received(), Range(kRings, 100));

  Remove(second);  // idle again, then a ring and more later a peer of its own again
  DeliverRange(kRings + 100, FanOut::kSlotsPerStream + 7);
  Add(third);
  const auto resumed = static_cast<std::uint16_t>(kRings + 100 + FanOut::kSlotsPerStream + 7);
  DeliverRange(resumed, 50);
  ASSERT_TRUE(WaitForCount(*third.transport, 50));
  ASSERT_TRUE(WaitForCount(*first.transport, resumed + 50u));
  EXPECT_EQ(third.transport->Received(), Range(resumed, 50));
  EXPECT_EQ(first.transport->Received(), Range(0, resumed + 50));
  EXPECT_EQ(second.transport->Received(), Range(kRings, 100));
  EXPECT_TRUE(WaitForTimed(resumed + 50u));
  EXPECT_EQ(fanOut_.Durations().Read().count, resumed + 50u);
}

// With no peer at all nothing holds a slot: ingest runs through many rings without waiting, and a
// packet nobody was sent is not timed.
TEST_F(FanOutShards, WithoutPeersNoSlotIsHeldAndNothingIsTimed) {
  DeliverRange(0, static_cast<std::uint16_t>(4 * FanOut::kSlotsPerStream));
  Viewer late(201);
  Add(late);
  DeliverRange(7, 3);
  ASSERT_TRUE(WaitForCount(*late.transport, 3));
  EXPECT_EQ(late.transport->Received(), Range(7, 3));
  EXPECT_TRUE(WaitForTimed(3));
  EXPECT_EQ(fanOut_.Durations().Read().count, 3u);
}

// A paced packet leaves at its release time, and no later video packet overtakes it, even one
// due at once; audio is never held behind it.
TEST_F(FanOutShards, HeldVideoKeepsItsOrderAndHoldsNoAudio) {
  Viewer viewer(301);
  Add(viewer);
  const common::TimePoint soon = common::Clock::now() + 30ms;
  Deliver(0);
  for (std::uint16_t held = 1; held <= 3; ++held) Deliver(held, MediaStream::kVideo, soon);
  Deliver(4);
  Deliver(50, MediaStream::kAudio);
  ASSERT_TRUE(WaitForCount(*viewer.transport, 5));
  EXPECT_EQ(viewer.transport->Received(), Range(0, 5));
  EXPECT_GE(common::Clock::now(), soon);

  Deliver(5, MediaStream::kVideo, common::Clock::now() + 1h);
  Deliver(51, MediaStream::kAudio);
  ASSERT_TRUE(WaitForCount(*viewer.audio, 2));
  EXPECT_EQ(viewer.audio->Received(), std::vector<std::uint16_t>({50, 51}));
  EXPECT_EQ(viewer.transport->Received().size(), 5u);
}

// With one thread the test is the ingest thread and every send happens in its own calls, so what
// has been sent is known the moment a call returns.
class OneThreadFanOut : public FanOutShards {
 protected:
  OneThreadFanOut() : FanOutShards(1) {}
};

// Held video waits in its slot until its release time, whether the next datagram brings ingest
// back (Deliver) or the socket stays silent until then (SendHeld at the deadline); no later video
// packet overtakes it, and audio is never held behind it.
TEST_F(OneThreadFanOut, HeldVideoLeavesInOrderWhenDueAndHoldsNoAudio) {
  Viewer viewer(401);
  Add(viewer);
  const common::TimePoint start = common::Clock::now();
  const common::TimePoint soon = start + 50ms;
  Deliver(0, MediaStream::kVideo, {}, start);
  for (std::uint16_t held = 1; held <= 3; ++held) Deliver(held, MediaStream::kVideo, soon, start);
  Deliver(4, MediaStream::kVideo, {}, start);
  Deliver(50, MediaStream::kAudio, {}, start);
  EXPECT_EQ(viewer.transport->Received(), Range(0, 1));
  EXPECT_EQ(viewer.audio->Received(), std::vector<std::uint16_t>({50}));
  EXPECT_EQ(fanOut_.SendHeld(MediaStream::kAudio), common::TimePoint::max());

  std::this_thread::sleep_until(soon);
  EXPECT_EQ(fanOut_.SendHeld(MediaStream::kVideo), common::TimePoint::max());
  EXPECT_EQ(viewer.transport->Received(), Range(0, 5));

  const common::TimePoint later = common::Clock::now() + 1h;
  Deliver(5, MediaStream::kVideo, later);
  Deliver(6, MediaStream::kVideo, later);
  EXPECT_EQ(fanOut_.SendHeld(MediaStream::kVideo), later);
  Deliver(51, MediaStream::kAudio);
  EXPECT_EQ(viewer.audio->Received(), std::vector<std::uint16_t>({50, 51}));
  EXPECT_EQ(viewer.transport->Received(), Range(0, 5));
  // The next datagram comes once they are due: they leave before it.
  Deliver(7, MediaStream::kVideo, {}, later);
  EXPECT_EQ(viewer.transport->Received(), Range(0, 8));
  EXPECT_EQ(fanOut_.Durations().Read().count, 10u);
}

// A ring full of held packets cannot wait for a sender thread, there being none but ingest: the
// oldest leaves early as its slot is needed, in order, and the rest keep their release times.
TEST_F(OneThreadFanOut, ARingOfHeldPacketsSendsTheOldestEarlyRatherThanWait) {
  Viewer viewer(402);
  Add(viewer);
  const common::TimePoint later = common::Clock::now() + 1h;
  constexpr auto kRing = static_cast<std::uint16_t>(FanOut::kSlotsPerStream);
  for (std::uint16_t i = 0; i < kRing + 10; ++i) Deliver(i, MediaStream::kVideo, later);
  EXPECT_EQ(viewer.transport->Received(), Range(0, 10));
  EXPECT_EQ(fanOut_.SendHeld(MediaStream::kVideo), later);
  Deliver(kRing + 10, MediaStream::kVideo, {}, later);
  EXPECT_EQ(viewer.transport->Received(), Range(0, kRing + 11));
}

}  // namespace
}  // namespace sidecar::concurrency
