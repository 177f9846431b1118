#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "rtc/rtp/rtp_packet.hpp"

namespace {

// A typical VP8 datagram: 12-byte header, one-byte extension block holding one element, and a
// payload filling the packet to 1200 bytes.
std::array<std::uint8_t, 1200> MakeVp8Packet() {
  std::array<std::uint8_t, 1200> d{};
  const std::uint8_t header[] = {
      0x90, 0xe0, 0x12, 0x34,  // V=2 X, M, PT 96, seq
      0x00, 0x01, 0x5f, 0x90,  // timestamp
      0xca, 0xfe, 0xba, 0xbe,  // SSRC
      0xbe, 0xde, 0x00, 0x01,  // one-byte profile, 1 word
      0x22, 0x01, 0x02, 0x03,  // id 2 len 3
  };
  for (std::size_t i = 0; i < sizeof(header); ++i) d[i] = header[i];
  for (std::size_t i = sizeof(header); i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i);
  return d;
}

void BM_ParseRtpVp8(benchmark::State& state) {
  const auto datagram = MakeVp8Packet();
  rtc::rtp::RtpPacket packet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(datagram.data());
    bool ok = rtc::rtp::ParseRtp(datagram, packet);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(packet);
  }
}
BENCHMARK(BM_ParseRtpVp8);

void BM_WriteRewrittenVp8(benchmark::State& state) {
  const auto datagram = MakeVp8Packet();
  rtc::rtp::RtpPacket packet;
  rtc::rtp::ParseRtp(datagram, packet);
  std::array<std::uint8_t, 1500> out{};
  for (auto _ : state) {
    std::size_t n = rtc::rtp::WriteRewritten(packet, 0x01020304, 96, out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_WriteRewrittenVp8);

}  // namespace

BENCHMARK_MAIN();
