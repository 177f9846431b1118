#include "rtc/pc/send_batch.hpp"

#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "rtc/pc/secure_rtp_transport.hpp"

namespace rtc::pc {
namespace {

// The open scope's batch of this thread; a plain pointer to an object the thread itself owns.
thread_local SendBatch* currentBatch = nullptr;

// A kernel before 4.18 ignores a UDP_SEGMENT control message and would send a run as one long
// datagram; one that knows the option answers for it.
bool KernelSegmentsUdp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int segmentSize = 0;
  socklen_t length = sizeof segmentSize;
  const bool known = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segmentSize, &length) == 0;
  ::close(fd);
  return known;
}

}  // namespace

SendBatch::SendBatch()
    : buffers_(kCapacity),
      entries_(kCapacity),
      messages_(kCapacity),
      vectors_(kCapacity),
      segmentedMessages_(kCapacity),
      segmented_(kCapacity),
      controls_(kCapacity) {
  static const bool kernelSegments = KernelSegmentsUdp();
  segmenting_ = kernelSegments;
}

SendBatch::Scope::Scope(SendBatch& batch) : batch_(batch), outer_(currentBatch) { currentBatch = &batch; }

SendBatch::Scope::~Scope() {
  batch_.Flush();
  currentBatch = outer_;
}

SendBatch* SendBatch::Current() { return currentBatch; }

void SendBatch::Add(std::shared_ptr<const SendPath> path, std::span<const std::uint8_t> datagram) {
  if (datagram.size() > kDatagramRoom) {
    ++counters_.tooLongDropped;
    return;
  }
  if (count_ == kCapacity || (count_ > 0 && entries_[0].path->socket != path->socket)) Flush();
  std::memcpy(buffers_[count_].data(), datagram.data(), datagram.size());
  entries_[count_] = Entry{std::move(path), datagram.size()};
  const SendPath& held = *entries_[count_].path;
  vectors_[count_] = iovec{buffers_[count_].data(), datagram.size()};
  msghdr& header = messages_[count_].msg_hdr;
  header = msghdr{};
  // sendmmsg only reads the address; the path stays alive through entries_.
  header.msg_name = const_cast<sockaddr_storage*>(&held.destination);
  header.msg_namelen = held.destinationLength;
  header.msg_iov = &vectors_[count_];
  header.msg_iovlen = 1;
  ++count_;
}

void SendBatch::Flush() {
  if (count_ == 0) return;
  SendRuns(entries_[0].path->socket->native_handle());
  for (std::size_t i = 0; i < count_; ++i) entries_[i].path.reset();
  count_ = 0;
}

template <typename Refused>
bool SendBatch::SendAll(int fd, std::span<mmsghdr> messages, Refused refused) {
  std::size_t next = 0;
  while (next < messages.size()) {
    int sent = ::sendmmsg(fd, &messages[next], static_cast<unsigned>(messages.size() - next), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || !refused(next++, errno)) {
      return false;  // a full send buffer: the peer loses the rest of its own run
    }
  }
  return true;
}

std::size_t SendBatch::SegmentableRun(std::size_t first) const {
  const SendPath& path = *entries_[first].path;
  if (!segmenting_ || path.refusesSegments.load(std::memory_order_relaxed)) return 1;
  const std::size_t size = entries_[first].length;
  std::size_t end = first + 1;
  std::size_t bytes = size;
  while (end < count_ && end - first < kMaxSegments && bytes + entries_[end].length <= kMaxSegmentedBytes &&
         entries_[end - 1].length == size && entries_[end].length <= size) {
    const SendPath& next = *entries_[end].path;
    if (next.destinationLength != path.destinationLength ||
        std::memcmp(&next.destination, &path.destination, path.destinationLength) != 0) {
      break;
    }
    bytes += entries_[end].length;
    ++end;
  }
  return end - first;
}

void SendBatch::SendRuns(int fd) {
  std::size_t runs = 0;
  for (std::size_t first = 0; first < count_; ++runs) {
    const std::size_t count = SegmentableRun(first);
    segmented_[runs] = Segmented{first, count};
    msghdr& header = segmentedMessages_[runs].msg_hdr;
    header = messages_[first].msg_hdr;
    header.msg_iovlen = count;  // the entries' vectors lie one after another
    if (count > 1) {
      header.msg_control = controls_[runs].bytes.data();
      header.msg_controllen = controls_[runs].bytes.size();
      cmsghdr* control = CMSG_FIRSTHDR(&header);
      control->cmsg_level = SOL_UDP;
      control->cmsg_type = UDP_SEGMENT;
      control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segmentSize = static_cast<std::uint16_t>(entries_[first].length);
      std::memcpy(CMSG_DATA(control), &segmentSize, sizeof segmentSize);
    }
    first += count;
  }
  // A refused datagram is dropped and takes no other with it.
  const auto oneByOne = [this](std::size_t, int error) {
    if (error == EMSGSIZE) ++counters_.tooLongDropped;
    return true;
  };
  (void)SendAll(fd, std::span(segmentedMessages_).first(runs), [&](std::size_t index, int error) {
    const Segmented run = segmented_[index];
    if (run.count == 1) return oneByOne(index, error);
    ++counters_.refusedRuns;
    if (error == EIO || error == ENOPROTOOPT || error == EOPNOTSUPP) {
      // No checksum offload on the way out (EIO) or no segmentation in this kernel: never again.
      segmenting_ = false;
    } else if (error == EMSGSIZE || error == EINVAL) {
      // A route whose MTU is below the segment size (older kernels answer EINVAL): so it stays
      // for every later run to this destination, which would be refused and resent each flush.
      entries_[run.first].path->refusesSegments.store(true, std::memory_order_relaxed);
    }
    return SendAll(fd, std::span(messages_).subspan(run.first, run.count), oneByOne);
  });
}

}  // namespace rtc::pc
