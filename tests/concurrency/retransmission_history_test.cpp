// One stream's retransmission buffer written by its source while two viewers' NACK handlers read
// it: every resend must be one whole stored packet under the viewer's own header, never a mix of
// two packets that shared a slot.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "rtc/media/default_interceptors.hpp"
#include "rtc/media/retransmission_buffer.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {
namespace {

constexpr std::uint32_t kPackets = 100'000;
constexpr std::size_t kHeader = 12;

// The payload of the packet with running number `index` (its sequence number is the low 16
// bits): its length and every byte follow from the index, so a torn copy shows.
std::size_t PayloadSize(std::uint32_t index) { return 100 + index % 1300; }
std::uint8_t PayloadByte(std::uint32_t index, std::size_t at) {
  return static_cast<std::uint8_t>(index * 31 + at);
}

std::vector<std::uint8_t> Packet(std::uint32_t index) {
  std::vector<std::uint8_t> packet(kHeader + PayloadSize(index));
  packet[0] = 0x80;
  packet[1] = 96;
  packet[2] = static_cast<std::uint8_t>(index >> 8);
  packet[3] = static_cast<std::uint8_t>(index);
  std::memcpy(packet.data() + kHeader, &index, sizeof index);
  for (std::size_t at = kHeader + sizeof index; at < packet.size(); ++at) packet[at] = PayloadByte(index, at);
  return packet;
}

// True when `resent` is exactly packet `index` for some index with that sequence number, under
// `ssrc` and `payloadType`.
bool IsWholePacket(std::span<const std::uint8_t> resent, std::uint32_t ssrc, std::uint8_t payloadType) {
  if (resent.size() < kHeader + sizeof(std::uint32_t)) return false;
  std::uint32_t index = 0;
  std::memcpy(&index, resent.data() + kHeader, sizeof index);
  std::vector<std::uint8_t> expected = Packet(index);
  rtp::RewriteSsrcAndPayloadType(expected, ssrc, payloadType);
  return std::ranges::equal(resent, expected);
}

class CheckingOutput final : public InterceptorOutput {
 public:
  CheckingOutput(std::uint32_t ssrc, std::uint8_t payloadType) : ssrc_(ssrc), payloadType_(payloadType) {}
  void SendRtcp(std::span<const std::uint8_t>) override {}
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    (IsWholePacket(buffer.first(length), ssrc_, payloadType_) ? whole : broken)++;
  }
  int whole = 0;
  int broken = 0;

 private:
  std::uint32_t ssrc_;
  std::uint8_t payloadType_;
};

TEST(RetransmissionHistoryTest, ViewersReadWholePacketsWhileTheSourceOverwritesThem) {
  CodecRegistry codecs;
  InterceptorRegistry interceptors;
  ASSERT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, {"video/VP8", 90000, 0, "", {}}, 96));
  ASSERT_TRUE(RegisterDefaultInterceptors(codecs, interceptors));
  auto history = std::make_shared<RetransmissionBuffer>();

  // Each viewer's connection, bound before the threads start: the source sends through their
  // chains' hooks while their NACK handlers read what those hooks noted.
  struct Connection {
    std::uint32_t ssrc;
    std::uint8_t payloadType;
    InterceptorChain chain;
    std::shared_ptr<const LocalStreamChain> sending;
  };
  auto connect = [&](std::uint32_t ssrc, std::uint8_t payloadType) {
    StreamInfo video;
    video.ssrc = ssrc;
    video.payloadType = payloadType;
    video.codec = codecs.Codecs(MediaKind::kVideo)[0].capability;
    video.sentPackets = history;
    Connection connection{ssrc, payloadType, *interceptors.Build(), nullptr};
    connection.sending = connection.chain.BindLocalStream(video, common::TimePoint{});
    return connection;
  };
  Connection connectionA = connect(0xA, 96);
  Connection connectionB = connect(0xB, 100);

  // The source's clock, 4,000 packets a second: the oldest kept packets are still young enough to
  // resend, and a round trip passes while a packet moves from newest to half way back, so each
  // one is resent again on its way to the slot the source is about to reuse.
  auto sentAt = [](std::uint32_t index) {
    return common::TimePoint{} + std::chrono::microseconds(250) * index;
  };
  std::atomic<std::uint32_t> stored{0};  // packets stored and sent so far
  std::atomic<int> readersStarted{0};
  std::thread source([&] {
    while (readersStarted.load() < 2) std::this_thread::yield();
    for (std::uint32_t index = 0; index < kPackets; ++index) {
      auto packet = Packet(index);
      const auto sequence = static_cast<std::uint16_t>(index);
      (void)history->Store(packet, sequence, packet.size() - kHeader);
      for (const Connection* connection : {&connectionA, &connectionB}) {
        (void)connection->sending->OnRtp({packet, sequence, 0, packet.size() - kHeader}, sentAt(index));
      }
      stored.store(index + 1, std::memory_order_release);
    }
  });

  struct Result {
    int whole = 0;
    int broken = 0;
  };
  auto viewer = [&](Connection& connection, Result& result) {
    CheckingOutput output(connection.ssrc, connection.payloadType);
    readersStarted.fetch_add(1);
    bool last = false;
    while (!last) {
      const std::uint32_t count = stored.load(std::memory_order_acquire);
      last = count == kPackets;  // one more round after the end
      const auto newest = static_cast<std::uint16_t>(count - 1);
      // The oldest packets, whose slots the source is about to reuse, first (the resend budget
      // serves a NACK in order), and the newest.
      std::vector<std::uint16_t> lost;
      for (int behind : {1023, 1022, 1021, 512, 2, 1, 0})
        lost.push_back(static_cast<std::uint16_t>(newest - behind));
      rtcp::GenericNack nack;
      nack.mediaSsrc = connection.ssrc;
      nack.AddLost(lost);
      std::array<std::uint8_t, 64> bytes{};
      connection.chain.OnRemoteRtcp(std::span(bytes).first(nack.Write(bytes)), sentAt(count), output);
    }
    result = {output.whole, output.broken};
  };

  Result a;
  Result b;
  std::thread viewerA(viewer, std::ref(connectionA), std::ref(a));
  std::thread viewerB(viewer, std::ref(connectionB), std::ref(b));
  source.join();
  viewerA.join();
  viewerB.join();
  for (const Result* result : {&a, &b}) {
    EXPECT_EQ(result->broken, 0);
    EXPECT_GT(result->whole, 0);
  }
}

}  // namespace
}  // namespace rtc::media
