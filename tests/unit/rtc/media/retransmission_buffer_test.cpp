#include "rtc/media/retransmission_buffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace rtc::media {
namespace {

// A distinct packet per sequence number: 12 bytes of "header" then a payload tagged with it.
std::vector<std::uint8_t> PacketFor(std::uint16_t sequence, std::size_t payloadSize = 100) {
  std::vector<std::uint8_t> packet(12 + payloadSize, 0);
  packet[2] = static_cast<std::uint8_t>(sequence >> 8);
  packet[3] = static_cast<std::uint8_t>(sequence);
  for (std::size_t i = 12; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(sequence + i);
  return packet;
}

void StoreRun(RetransmissionBuffer& buffer, std::uint16_t first, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto sequence = static_cast<std::uint16_t>(first + i);
    auto packet = PacketFor(sequence);
    ASSERT_TRUE(buffer.Store(packet, sequence, packet.size() - 12));
  }
}

std::optional<std::vector<std::uint8_t>> Lookup(const RetransmissionBuffer& buffer, std::uint16_t sequence) {
  std::array<std::uint8_t, kMaxRtpPacketSize> out{};
  auto length = buffer.Find(sequence, out);
  if (!length) return std::nullopt;
  return std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*length));
}

TEST(RetransmissionBufferTest, KeepsExactlyTheLast1024AcrossTheSequenceWrap) {
  RetransmissionBuffer buffer;
  // 65000 .. 65535, then 0 .. 963: 1500 packets, the newest being 963.
  StoreRun(buffer, 65000, 1500);
  const std::uint16_t newest = 963;
  const auto oldestKept = static_cast<std::uint16_t>(newest - 1023);  // 65476, before the wrap

  for (std::uint16_t sequence : {newest, oldestKept, std::uint16_t{65535}, std::uint16_t{0}}) {
    EXPECT_EQ(Lookup(buffer, sequence), PacketFor(sequence)) << sequence;
  }
  // 65475 shares its slot with 963: outside the window it must not be found as 963's bytes.
  EXPECT_FALSE(Lookup(buffer, static_cast<std::uint16_t>(oldestKept - 1)));
  EXPECT_FALSE(Lookup(buffer, 65000));
  EXPECT_FALSE(Lookup(buffer, static_cast<std::uint16_t>(newest + 1)));  // never sent
}

TEST(RetransmissionBufferTest, LookupRightAfterTheWrapFindsPacketsFromBeforeIt) {
  RetransmissionBuffer buffer;
  StoreRun(buffer, 65530, 10);  // 65530 .. 65535, 0 .. 3
  for (std::uint16_t sequence : {65530, 65535, 0, 3}) {
    EXPECT_EQ(Lookup(buffer, sequence), PacketFor(sequence)) << sequence;
  }
  EXPECT_FALSE(Lookup(buffer, 65529));
}

// The largest packet a track sends, 1,216 bytes, fills a slot.
TEST(RetransmissionBufferTest, PayloadOverTheLargestPacketsIsRefusedAndNotKept) {
  RetransmissionBuffer buffer;
  constexpr std::size_t kLargest = RetransmissionBuffer::kMaxPayloadSize;
  static_assert(kLargest + 12 == kMaxRtpPacketSize);
  auto fits = PacketFor(10, kLargest);
  auto tooBig = PacketFor(11, kLargest + 1);
  EXPECT_TRUE(buffer.Store(fits, 10, kLargest));
  auto refused = buffer.Store(tooBig, 11, kLargest + 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "retransmission buffer: payload of 1205 bytes exceeds 1204");
  EXPECT_EQ(Lookup(buffer, 10), fits);
  EXPECT_FALSE(Lookup(buffer, 11));
}

TEST(RetransmissionBufferTest, LateOldPacketDoesNotEvictANewerOne) {
  RetransmissionBuffer buffer;
  StoreRun(buffer, 2000, 1);
  auto stale = PacketFor(976);  // 1024 behind 2000: same slot
  EXPECT_TRUE(buffer.Store(stale, 976, stale.size() - 12));
  EXPECT_EQ(Lookup(buffer, 2000), PacketFor(2000));
  EXPECT_FALSE(Lookup(buffer, 976));
}

TEST(RetransmissionBufferTest, ReorderedPacketInsideTheWindowIsKept) {
  RetransmissionBuffer buffer;
  StoreRun(buffer, 100, 1);
  StoreRun(buffer, 102, 1);
  StoreRun(buffer, 101, 1);
  for (std::uint16_t sequence : {100, 101, 102}) EXPECT_EQ(Lookup(buffer, sequence), PacketFor(sequence));
}

TEST(RetransmissionBufferTest, EmptyBufferFindsNothing) {
  RetransmissionBuffer buffer;
  EXPECT_FALSE(Lookup(buffer, 0));
}

}  // namespace
}  // namespace rtc::media
