// A writer thread sends through a track while the connection's strand binds, unbinds, answers
// NACKs and builds sender reports: run under ThreadSanitizer to check the per-stream locking and
// the binding list's hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fake_output.hpp"
#include "rtc/media/default_interceptors.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/rtp_sender.hpp"
#include "rtc/rtcp/generic_nack.hpp"

namespace rtc::media {
namespace {

class CountingTransport final : public RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t>, std::size_t) override {
    sent.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<int> sent{0};
};

TEST(TrackConcurrencyTest, WritesRaceBindingNackAndReportsSafely) {
  CodecRegistry codecs;
  InterceptorRegistry interceptors;
  ASSERT_TRUE(codecs.RegisterCodec(MediaKind::kVideo, {"video/VP8", 90000, 0, "", {}}, 96));
  ASSERT_TRUE(RegisterDefaultInterceptors(codecs, interceptors));
  auto chain = interceptors.Build();
  ASSERT_TRUE(chain);

  StreamInfo video;
  video.ssrc = 42;
  video.payloadType = 96;
  video.codec = codecs.Codecs(MediaKind::kVideo)[0].capability;
  auto track = *LocalRtpTrack::Create(video.codec, "video", "s");
  RtpSender sender(track, video.ssrc);
  auto transport = std::make_shared<CountingTransport>();
  sender.Bind(video, chain->BindLocalStream(video, common::TimePoint{}), transport);

  constexpr int kPackets = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<std::uint8_t> datagram(1000, 0);
    datagram[0] = 0x80;
    rtp::RtpPacket packet;
    for (int i = 0; i < kPackets; ++i) {
      datagram[2] = static_cast<std::uint8_t>(i >> 8);
      datagram[3] = static_cast<std::uint8_t>(i);
      ASSERT_TRUE(rtp::ParseRtp(datagram, packet));
      (void)track->WriteRtp(packet);
    }
    done = true;
  });

  // Race only once the writer is really sending, or it could spend its whole run inside one
  // rebind window and send nothing.
  while (transport->sent.load() == 0 && !done) std::this_thread::yield();

  testing::FakeOutput output;
  rtcp::GenericNack nack;
  nack.mediaSsrc = video.ssrc;
  std::array<std::uint8_t, 64> nackBytes{};
  common::TimePoint now{};
  int rounds = 0;
  while (!done) {
    std::uint16_t lost[] = {static_cast<std::uint16_t>(rounds), static_cast<std::uint16_t>(rounds + 3)};
    nack.pairCount = 0;
    nack.AddLost(lost);
    chain->OnRemoteRtcp(std::span(nackBytes).first(nack.Write(nackBytes)), now, output);
    now += std::chrono::seconds(1);
    chain->OnTimer(now, WallClock::now(), output);
    if (++rounds % 50 == 0) {
      sender.Unbind();
      sender.Bind(video, chain->BindLocalStream(video, now), transport);
    }
    output.rtp.clear();
    output.rtcp.clear();
  }
  writer.join();
  EXPECT_GT(transport->sent.load(), 0);
  EXPECT_LE(transport->sent.load(), kPackets);
}

TEST(TrackConcurrencyTest, NoWriteReachesABindingOnceItsUnbindHasReturned) {
  auto track = *LocalRtpTrack::Create({"video/VP8", 90000, 0, "", {}}, "video", "s");
  auto transport = std::make_shared<CountingTransport>();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<std::uint8_t> datagram(1000, 0);
    datagram[0] = 0x80;
    rtp::RtpPacket packet;
    if (!rtp::ParseRtp(datagram, packet)) return;
    while (!done.load()) (void)track->WriteRtp(packet);
  });

  int lateSends = 0;
  for (int cycle = 0; cycle < 2000; ++cycle) {
    const std::uint64_t key = track->Bind(TrackBinding{42, 96, nullptr, transport});
    while (transport->sent.load() == 0) std::this_thread::yield();
    track->Unbind(key);
    const int sentWhenUnbound = transport->sent.load();
    std::this_thread::yield();
    if (transport->sent.load() != sentWhenUnbound) ++lateSends;
    transport->sent = 0;
  }
  done = true;
  writer.join();
  EXPECT_EQ(lateSends, 0);
}

}  // namespace
}  // namespace rtc::media
