#include "floor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "common/bytes.hpp"
#include "rtc/srtp/context.hpp"

namespace fanout {

namespace {

constexpr std::size_t kPacketSize = 1200;
// As many as the service's send batch holds at most per peer and stream.
constexpr std::size_t kBatch = 8;

std::chrono::nanoseconds ThreadCpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

common::Result<std::chrono::nanoseconds> MeasureProtectAndSendFloor(rtc::srtp::Profile profile, int packets,
                                                                    FloorReceiver mode, FloorSend send) {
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

  std::array<std::uint8_t, kPacketSize> plain{};
  common::ByteWriter w(plain);
  w.U32(0x80600000);  // V=2, PT=96
  w.U32(123456);      // timestamp
  w.U32(0xdecafbad);  // SSRC
  using Buffer = std::array<std::uint8_t, kPacketSize + rtc::srtp::Context::kMaxTrailer>;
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

}  // namespace fanout
