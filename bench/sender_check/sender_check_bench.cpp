// Ingest's sender check beside many idle sockets on the host: an encoder process sends 600 paced
// RTP packets to the video port of an in-process service while a stranger process rotates over 40
// source ports, sending as fast as the loop lets it. Reports how many of the encoder's packets
// were ingested, how many strangers' datagrams were counted as foreign, what one listing of the
// encoder's sockets and one sock_diag check of a sender cost, and what rejecting a stranger's
// datagram costs on average while one rotates its ports as fast as it can.
// Usage: sender_check_bench [idle sockets, default 10000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "sidecar/encoder_senders.hpp"
#include "sidecar/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEncoderPackets = 600;
constexpr int kEncoderRate = 200;  // packets a second
constexpr int kStrangerPorts = 40;

int loopbackSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("socket");
    std::exit(1);
  }
  return fd;
}

std::uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

sockaddr_in loopback(std::int64_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

void sendRtp(int fd, const sockaddr_in& to, std::uint16_t seq) {
  std::uint8_t packet[200] = {
      0x80, 96, static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0, 1};
  (void)::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// A child that holds none of the parent's descriptors and runs `body` until it returns or is killed.
template <typename Body>
pid_t spawn(Body body) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::close_range(3, UINT_MAX, 0);
  body();
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const int idle = argc > 1 ? std::atoi(argv[1]) : 10000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> idleSockets;
  for (int i = 0; i < idle; ++i) idleSockets.push_back(loopbackSocket());

  int devnull = ::open("/dev/null", O_WRONLY);
  int terminal = ::dup(2);
  ::dup2(devnull, 2);
  sidecar::Sidecar service(1);
  if (!service.StartRTP()) return 1;
  const sockaddr_in video = loopback(service.videoPort);

  pid_t stranger = spawn([&] {
    std::vector<int> ports;
    for (int i = 0; i < kStrangerPorts; ++i) ports.push_back(loopbackSocket());
    for (std::uint16_t seq = 0;; ++seq) {
      sendRtp(ports[seq % kStrangerPorts], video, seq);
      if (seq % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int ready[2];  // the encoder's port, to the parent
  int go[2];     // the parent's go, to the encoder
  if (::pipe(ready) != 0 || ::pipe(go) != 0) return 1;
  pid_t encoder = ::fork();
  if (encoder == 0) {
    for (int fd : idleSockets) ::close(fd);
    int sock = loopbackSocket();
    std::uint16_t port = portOf(sock);
    (void)!::write(ready[1], &port, sizeof port);
    char goByte;
    (void)!::read(go[0], &goByte, 1);
    auto start = Clock::now();
    for (int n = 0; n < kEncoderPackets; ++n) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / kEncoderRate) * n);
      sendRtp(sock, video, static_cast<std::uint16_t>(n));
    }
    std::this_thread::sleep_for(std::chrono::seconds(600));
    ::_exit(0);
  }
  std::uint16_t encoderPort = 0;
  (void)!::read(ready[0], &encoderPort, sizeof encoderPort);
  service.noteEncoderStarted(encoder);
  (void)!::write(go[1], "g", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000 * kEncoderPackets / kEncoderRate + 500));
  ::kill(stranger, SIGKILL);
  std::uint64_t ingested = service.videoPktCount.load();
  std::uint64_t foreign = service.metrics.videoDrops.foreignSender.load();

  // One check of a stranger's sender, and of the encoder's, against the encoder's tree.
  auto check = sidecar::SenderCheck::Open(static_cast<std::uint16_t>(service.videoPort));
  if (!check) return 1;
  const sidecar::SenderAddress strangerAddress{INADDR_LOOPBACK, portOf(idleSockets.front())};
  const sidecar::SenderAddress encoderAddress{INADDR_LOOPBACK, encoderPort};
  constexpr int kChecks = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < kChecks; ++i) (void)(*check)->OwnedByProcessTree(encoder, strangerAddress);
  auto t1 = Clock::now();
  bool owned = true;
  for (int i = 0; i < kChecks; ++i) owned = owned && (*check)->OwnedByProcessTree(encoder, encoderAddress);
  auto t2 = Clock::now();
  std::vector<sidecar::BoundAddress> listed;
  bool listedEncoder = true;
  for (int i = 0; i < kChecks; ++i) {
    listedEncoder =
        listedEncoder && (*check)->ListSockets(encoder, listed) &&
        std::any_of(listed.begin(), listed.end(), [&](auto b) { return b.Sends(encoderAddress); });
  }
  auto t3 = Clock::now();

  // Back to back, with nothing else for the loop to do: rotating strangers' datagrams, as the filter
  // ingest runs classifies them, listings included.
  int listings = 0;
  sidecar::EncoderSenderFilter filter(
      [&](pid_t pid, std::vector<sidecar::BoundAddress>& out) {
        ++listings;
        return (*check)->ListSockets(pid, out);
      },
      nullptr);
  const sidecar::EncoderIdentity identity{encoder, 1, false};
  (void)filter.Classify(encoderAddress, identity, Clock::now());
  constexpr int kFlood = 200000;
  auto t4 = Clock::now();
  for (int i = 0; i < kFlood; ++i) {
    const sidecar::SenderAddress from{INADDR_LOOPBACK, static_cast<std::uint16_t>(20000 + i % 4000)};
    (void)filter.Classify(from, identity, Clock::now());
  }
  auto t5 = Clock::now();
  ::kill(encoder, SIGKILL);
  ::waitpid(encoder, nullptr, 0);
  ::waitpid(stranger, nullptr, 0);
  service.Stop();
  ::dup2(terminal, 2);
  auto us = [](auto d) { return std::chrono::duration<double, std::micro>(d).count() / kChecks; };
  std::fprintf(stderr,
               "idle sockets %d: encoder packets ingested %llu of %d, strangers' datagrams dropped %llu; "
               "one sock_diag check: stranger %.1f us, encoder %.1f us (%s); one listing of the encoder's "
               "sockets %.1f us (%s); a rotating stranger's datagram rejected in %.3f us on average "
               "(%d listings for %d datagrams)\n",
               idle, static_cast<unsigned long long>(ingested), kEncoderPackets,
               static_cast<unsigned long long>(foreign), us(t1 - t0), us(t2 - t1),
               owned ? "owned" : "NOT OWNED", us(t3 - t2), listedEncoder ? "found" : "NOT FOUND",
               std::chrono::duration<double, std::micro>(t5 - t4).count() / kFlood, listings, kFlood);
  return 0;
}
