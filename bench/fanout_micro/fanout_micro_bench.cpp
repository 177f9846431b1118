// LocalRtpTrack::WriteRtp of a 1200-byte VP8 packet to N bound senders whose transport drops
// the bytes: the per-viewer cost of the fan-out before SRTP, with and without the default chain.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "rtc/media/default_interceptors.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/rtp_sender.hpp"

namespace {

using namespace rtc::media;

class NullTransport final : public RtpTransport {
 public:
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override {
    benchmark::DoNotOptimize(buffer.data());
    benchmark::DoNotOptimize(length);
  }
};

void WriteRtpFanout(benchmark::State& state, bool withChain) {
  const auto bindings = static_cast<std::size_t>(state.range(0));
  CodecRegistry codecs;
  InterceptorRegistry interceptors;
  (void)codecs.RegisterCodec(MediaKind::kVideo, {"video/VP8", 90000, 0, "", {}}, 96);
  (void)RegisterDefaultInterceptors(codecs, interceptors);

  auto track = *LocalRtpTrack::Create({"video/VP8", 90000, 0, "", {}}, "video", "s");
  auto transport = std::make_shared<NullTransport>();
  std::vector<InterceptorChain> chains;
  std::vector<std::unique_ptr<RtpSender>> senders;
  chains.reserve(bindings);
  for (std::size_t i = 0; i < bindings; ++i) {
    StreamInfo video;
    video.ssrc = static_cast<std::uint32_t>(1000 + i);
    video.payloadType = 96;
    video.codec = codecs.Codecs(MediaKind::kVideo)[0].capability;
    chains.push_back(*interceptors.Build());
    auto sender = std::make_unique<RtpSender>(track, video.ssrc);
    sender->Bind(video, withChain ? chains.back().BindLocalStream(video, {}) : nullptr, transport);
    senders.push_back(std::move(sender));
  }

  std::vector<std::uint8_t> datagram(1200, 0xAB);
  datagram[0] = 0x80;
  datagram[1] = 96;
  rtc::rtp::RtpPacket packet;
  std::uint16_t sequence = 0;
  for (auto _ : state) {
    datagram[2] = static_cast<std::uint8_t>(sequence >> 8);
    datagram[3] = static_cast<std::uint8_t>(sequence);
    ++sequence;
    (void)rtc::rtp::ParseRtp(datagram, packet);
    benchmark::DoNotOptimize(track->WriteRtp(packet));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(bindings));
}

void BM_WriteRtpNoChain(benchmark::State& state) { WriteRtpFanout(state, false); }
void BM_WriteRtpDefaultChain(benchmark::State& state) { WriteRtpFanout(state, true); }

BENCHMARK(BM_WriteRtpNoChain)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_WriteRtpDefaultChain)->Arg(1)->Arg(10)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
