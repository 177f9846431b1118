#include "floor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "rtc/srtp/context.hpp"

namespace fanout {

namespace {

constexpr std::size_t kPacketSize = 1200;
// As many as the service's send batch holds at most per peer and stream.
constexpr std::size_t kBatch = 8;
// Opus at the service's 128 kbit/s in 20 ms frames, with its RTP header.
constexpr std::size_t kAudioPacketSize = 332;
// The most 1200-byte packets a GSO message takes under the service's 65,000-byte cap.
constexpr std::size_t kMaxRun = 48;

using Buffer = std::array<std::uint8_t, kPacketSize + rtc::srtp::Context::kMaxTrailer>;

std::chrono::nanoseconds ThreadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int descriptor) : fd(descriptor) {}
  Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// A UDP socket bound to a fresh loopback port, and that port's address.
bool BindLoopback(Socket& socket, sockaddr_in& address) {
  socket.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  return socket.fd >= 0 && bind(socket.fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
         getsockname(socket.fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
}

// An RTP header for a 1200-byte packet with payload type 96.
std::array<std::uint8_t, kPacketSize> PlainPacket() {
  std::array<std::uint8_t, kPacketSize> plain{};
  common::ByteWriter w(plain);
  w.U32(0x80600000);  // V=2, PT=96
  w.U32(123456);      // timestamp
  w.U32(0xdecafbad);  // SSRC
  return plain;
}

// The audio stream's packet: payload type 111 and an SSRC of its own.
std::array<std::uint8_t, kAudioPacketSize> PlainAudioPacket() {
  std::array<std::uint8_t, kAudioPacketSize> plain{};
  common::ByteWriter w(plain);
  w.U32(0x806f0000);  // V=2, PT=111
  w.U32(654321);      // timestamp
  w.U32(0x0badcafe);  // SSRC
  return plain;
}

// Whole counts whose running mean is `mean`: the i-th is floor((i + 1) * mean) - floor(i * mean),
// so 4.5 gives 4, 5, 4, 5 and 1.6 gives 1, 2, 1, 2, 2.
class SpreadCount {
 public:
  explicit SpreadCount(double mean) : mean_(std::max(mean, 0.0)) {}
  std::size_t Next() {
    const double reached = std::floor(static_cast<double>(++steps_) * mean_);
    const auto count = static_cast<std::size_t>(reached - taken_);
    taken_ = reached;
    return count;
  }

 private:
  double mean_;
  std::uint64_t steps_ = 0;
  double taken_ = 0;
};

// Protects `count` (1 to kMaxRun) copies of a plain packet, sequence numbers from `sequence` on,
// into buffers of their own and sends them to `to` as one message; more than one go as a GSO run,
// which the kernel cuts into datagrams of the first one's size, as the service's send batch does.
// False when a protect fails, which would leave the floor without its cipher work.
class RunSender {
 public:
  template <std::size_t kSize>
  bool Send(rtc::srtp::Context& context, int fd, const sockaddr_in& to,
            const std::array<std::uint8_t, kSize>& plain, std::uint16_t& sequence, std::size_t count) {
    static_assert(kSize <= kPacketSize);
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(buffers_[k].data(), plain.data(), kSize);
      common::ByteWriter::StoreU16(buffers_[k].data() + 2, sequence++);
      auto protectedLength = context.ProtectRtp(buffers_[k], kSize);
      if (!protectedLength) return false;
      vectors_[k] = iovec{buffers_[k].data(), *protectedLength};
    }
    msghdr message{const_cast<sockaddr_in*>(&to), sizeof to, vectors_.data(), count, nullptr, 0, 0};
    if (count > 1) {
      message.msg_control = control_.data();
      message.msg_controllen = control_.size();
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(vectors_[0].iov_len);
      std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    (void)sendmsg(fd, &message, MSG_DONTWAIT);  // a full receiver drops, paid for all the same
    return true;
  }

 private:
  std::vector<Buffer> buffers_ = std::vector<Buffer>(kMaxRun);
  std::array<iovec, kMaxRun> vectors_{};
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(std::uint16_t))> control_{};
};

void PinTo(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

common::Result<std::chrono::nanoseconds> MeasureProtectAndSendFloor(rtc::srtp::Profile profile, int packets,
                                                                    FloorReceiver mode, FloorSend send,
                                                                    double gsoRun) {
  const auto params = rtc::srtp::ParamsOf(profile);
  rtc::srtp::MasterKey master{std::vector<std::uint8_t>(params.keyLength, 0x42),
                              std::vector<std::uint8_t>(params.saltLength, 0x17)};
  auto context = rtc::srtp::Context::Create(profile, master);
  if (!context) return common::FailWrapped("floor context", context.error());

  Socket receiver{socket(AF_INET, SOCK_DGRAM, 0)};
  Socket sender{socket(AF_INET, SOCK_DGRAM, 0)};
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof target;
  if (receiver.fd < 0 || sender.fd < 0 ||
      bind(receiver.fd, reinterpret_cast<sockaddr*>(&target), length) != 0 ||
      getsockname(receiver.fd, reinterpret_cast<sockaddr*>(&target), &length) != 0) {
    return common::Fail("floor sockets");
  }

  std::atomic<bool> stop{false};
  std::thread reader;
  if (mode == FloorReceiver::kReading) {
    timeval timeout{0, 100'000};  // lets the reader notice the stop flag
    setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    reader = std::thread([&] {
      std::array<std::uint8_t, 2048> sink{};
      while (!stop) (void)recv(receiver.fd, sink.data(), sink.size(), 0);
    });
  }
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& reader;
    ~Joiner() {
      stop = true;
      if (reader.joinable()) reader.join();
    }
  } joiner{stop, reader};

  const auto plain = PlainPacket();
  if (send == FloorSend::kGsoRun) {
    RunSender runs;
    SpreadCount lengths(gsoRun);
    std::uint16_t sequence = 0;
    int sent = 0;
    const auto start = ThreadCpuNow();
    while (sent < packets) {
      const std::size_t count = std::clamp<std::size_t>(lengths.Next(), 1, kMaxRun);
      if (!runs.Send(**context, sender.fd, target, plain, sequence, count))
        return common::Fail("floor protect");
      sent += static_cast<int>(count);
    }
    return (ThreadCpuNow() - start) / sent;
  }
  std::vector<Buffer> buffers(kBatch);
  std::array<iovec, kBatch> vectors{};
  std::array<mmsghdr, kBatch> messages{};
  const std::size_t batch = send == FloorSend::kSendmmsg ? kBatch : 1;
  const auto start = ThreadCpuNow();
  for (int i = 0; i < packets;) {
    std::size_t ready = 0;
    for (; ready < batch && i < packets; ++ready, ++i) {
      Buffer& buffer = buffers[ready];
      std::memcpy(buffer.data(), plain.data(), kPacketSize);
      common::ByteWriter::StoreU16(buffer.data() + 2, static_cast<std::uint16_t>(i));
      auto protectedLength = (*context)->ProtectRtp(buffer, kPacketSize);
      if (!protectedLength) return common::FailWrapped("floor protect", protectedLength.error());
      vectors[ready] = iovec{buffer.data(), *protectedLength};
      messages[ready].msg_hdr = msghdr{&target, sizeof target, &vectors[ready], 1, nullptr, 0, 0};
    }
    if (send == FloorSend::kSendto) {
      sendto(sender.fd, vectors[0].iov_base, vectors[0].iov_len, 0,
             reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } else {
      sendmmsg(sender.fd, messages.data(), static_cast<unsigned>(ready), 0);
    }
  }
  return (ThreadCpuNow() - start) / packets;
}

common::Result<std::chrono::nanoseconds> MeasureFanOutFloor(rtc::srtp::Profile profile,
                                                            const FanOutFloorShape& shape) {
  const auto params = rtc::srtp::ParamsOf(profile);
  const std::size_t viewers = static_cast<std::size_t>(std::max(shape.viewers, 1));
  const std::size_t threads = static_cast<std::size_t>(std::clamp(shape.threads, 1, shape.viewers));
  constexpr std::size_t kReaders = 2;

  std::vector<Socket> senders, receivers;
  std::vector<sockaddr_in> targets(viewers);
  std::vector<std::unique_ptr<rtc::srtp::Context>> contexts;
  Socket senderSet{epoll_create1(EPOLL_CLOEXEC)};
  std::array<Socket, kReaders> readerSets{Socket{epoll_create1(EPOLL_CLOEXEC)},
                                          Socket{epoll_create1(EPOLL_CLOEXEC)}};
  for (std::size_t i = 0; i < viewers; ++i) {
    sockaddr_in own{};
    Socket& sender = senders.emplace_back();
    Socket& receiver = receivers.emplace_back();
    if (!BindLoopback(sender, own) || !BindLoopback(receiver, targets[i]))
      return common::Fail("floor sockets");
    epoll_event in{EPOLLIN, {.fd = sender.fd}};
    epoll_event drain{EPOLLIN, {.fd = receiver.fd}};
    if (epoll_ctl(senderSet.fd, EPOLL_CTL_ADD, sender.fd, &in) != 0 ||
        epoll_ctl(readerSets[i % kReaders].fd, EPOLL_CTL_ADD, receiver.fd, &drain) != 0) {
      return common::Fail("floor epoll");
    }
    rtc::srtp::MasterKey master{std::vector<std::uint8_t>(params.keyLength, static_cast<std::uint8_t>(i)),
                                std::vector<std::uint8_t>(params.saltLength, 0x17)};
    auto context = rtc::srtp::Context::Create(profile, master);
    if (!context) return common::FailWrapped("floor context", context.error());
    contexts.push_back(std::move(*context));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (Socket& set : readerSets) {
    readers.emplace_back([&stop, fd = set.fd] {
      std::array<std::uint8_t, 2048> sink{};
      std::array<epoll_event, 64> ready{};
      while (!stop.load(std::memory_order_relaxed)) {
        const int count = epoll_wait(fd, ready.data(), static_cast<int>(ready.size()), 100);
        for (int k = 0; k < count; ++k) {
          while (recv(ready[static_cast<std::size_t>(k)].data.fd, sink.data(), sink.size(), 0) > 0) {
          }
        }
      }
    });
  }

  const auto plain = PlainPacket();
  const auto audio = PlainAudioPacket();
  std::atomic<std::int64_t> cpuNs{0}, sent{0};
  std::atomic<bool> done{false};
  std::atomic<bool> protectFailed{false};
  // Each viewer's two streams, a frame's sends after another's, for as long as the round lasts.
  const auto sendStreamShape = [&](std::size_t shard) {
    RunSender runs;
    SpreadCount videoRuns(shape.videoRun), audioPackets(shape.audioPerFrame);
    struct Sequences {
      std::uint16_t video = 0, audio = 0;
    };
    std::vector<Sequences> sequences(viewers / threads + 1);  // this shard's viewers only
    std::int64_t count = 0;
    const auto begin = ThreadCpuNow();
    while (!done.load(std::memory_order_relaxed)) {
      for (std::size_t i = shard; i < viewers; i += threads) {
        Sequences& next = sequences[i / threads];
        const std::size_t videoCount = std::clamp<std::size_t>(videoRuns.Next(), 1, kMaxRun);
        bool ok = runs.Send(*contexts[i], senders[i].fd, targets[i], plain, next.video, videoCount);
        count += static_cast<std::int64_t>(videoCount);
        for (std::size_t a = audioPackets.Next(); ok && a > 0; --a, ++count)
          ok = runs.Send(*contexts[i], senders[i].fd, targets[i], audio, next.audio, 1);
        if (!ok) protectFailed = true;
      }
    }
    cpuNs += (ThreadCpuNow() - begin).count();
    sent += count;
  };
  std::vector<std::thread> workers;
  for (std::size_t shard = 0; shard < threads; ++shard) {
    workers.emplace_back([&, shard] {
      PinTo(shape.senderCpus);
      if (shape.videoRun > 0) return sendStreamShape(shard);
      std::vector<Buffer> buffers(kBatch);
      std::array<iovec, kBatch> vectors{};
      std::array<mmsghdr, kBatch> messages{};
      std::int64_t count = 0;
      const auto begin = ThreadCpuNow();
      for (std::uint16_t round = 0; !done.load(std::memory_order_relaxed); ++round) {
        for (std::size_t i = shard; i < viewers; i += threads) {
          for (std::size_t k = 0; k < kBatch; ++k) {
            std::memcpy(buffers[k].data(), plain.data(), kPacketSize);
            common::ByteWriter::StoreU16(buffers[k].data() + 2,
                                         static_cast<std::uint16_t>(round * kBatch + k));
            auto protectedLength = contexts[i]->ProtectRtp(buffers[k], kPacketSize);
            vectors[k] = iovec{buffers[k].data(), protectedLength ? *protectedLength : 0};
            messages[k].msg_hdr = msghdr{&targets[i], sizeof targets[i], &vectors[k], 1, nullptr, 0, 0};
          }
          const int accepted = sendmmsg(senders[i].fd, messages.data(), kBatch, MSG_DONTWAIT);
          count += static_cast<std::int64_t>(kBatch);
          (void)accepted;  // a full receiver drops, which the sender has paid for all the same
        }
      }
      cpuNs += (ThreadCpuNow() - begin).count();
      sent += count;
    });
  }
  std::this_thread::sleep_for(shape.duration);
  done = true;
  for (auto& worker : workers) worker.join();
  stop = true;
  for (auto& reader : readers) reader.join();
  if (protectFailed) return common::Fail("floor protect failed");
  if (sent == 0) return common::Fail("floor sent nothing");
  return std::chrono::nanoseconds(cpuNs / sent);
}

}  // namespace fanout
