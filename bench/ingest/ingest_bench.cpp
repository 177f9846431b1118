// Ingest loop headroom: a loopback sender paces 1200-byte RTP packets at rising rates into the
// video port of an in-process service with no peers, and reports the highest rate that arrives
// without loss, and the highest rate the loop keeps up with (loss under 2 %: with the kernel's
// default receive buffer, about 90 such datagrams, a scheduling pause of a millisecond loses
// packets at any high rate). The service's log goes to /dev/null so the terminal does not limit it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "sidecar/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sends `count` packets paced evenly over `duration`; returns the packets handed to the kernel.
std::uint64_t sendPaced(int fd, const sockaddr_in& to, std::uint64_t count, std::chrono::nanoseconds duration,
                        std::uint16_t& seq) {
  std::vector<std::uint8_t> packet(1200, 0x55);
  packet[0] = 0x80;
  packet[1] = 96;
  auto start = Clock::now();
  std::uint64_t sent = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    auto due = start + duration * i / count;
    while (Clock::now() < due) {
    }
    ++seq;
    packet[2] = static_cast<std::uint8_t>(seq >> 8);
    packet[3] = static_cast<std::uint8_t>(seq);
    packet[7] = static_cast<std::uint8_t>(seq);  // a non-zero timestamp
    if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
      ++sent;
  }
  return sent;
}

}  // namespace

int main() {
  int devnull = ::open("/dev/null", O_WRONLY);
  int savedStderr = ::dup(2);
  ::dup2(devnull, 2);

  sidecar::Sidecar service;
  if (!service.StartRTP()) return 1;
  service.noteEncoderStarted(::getpid());  // this process sends as the encoder
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(service.videoPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::FILE* out = ::fdopen(savedStderr, "w");
  std::fprintf(out, "%12s %12s %12s %8s\n", "rate (pps)", "sent", "ingested", "loss");
  std::uint16_t seq = 0;
  std::uint64_t lossless = 0;
  std::uint64_t sustained = 0;
  for (std::uint64_t rate : {50'000u, 100'000u, 200'000u, 300'000u, 400'000u, 600'000u, 800'000u}) {
    std::uint64_t before = service.videoPktCount.load();
    std::uint64_t sent = sendPaced(fd, to, rate, std::chrono::seconds(1), seq);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint64_t ingested = service.videoPktCount.load() - before;
    std::uint64_t lost = sent - ingested;
    std::fprintf(out, "%12llu %12llu %12llu %8llu\n", static_cast<unsigned long long>(rate),
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(ingested),
                 static_cast<unsigned long long>(lost));
    if (lost == 0) lossless = rate;
    if (lost * 50 < sent) sustained = rate;
  }
  std::fprintf(out, "{\"bench\":\"ingest\",\"max_lossless_pps\":%llu,\"max_sustained_pps\":%llu}\n",
               static_cast<unsigned long long>(lossless), static_cast<unsigned long long>(sustained));
  std::fflush(out);
  ::close(fd);
  service.Stop();
  return 0;
}
