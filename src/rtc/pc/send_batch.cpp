#include "rtc/pc/send_batch.hpp"

#include <cerrno>
#include <cstring>

#include "rtc/pc/secure_rtp_transport.hpp"

namespace rtc::pc {
namespace {

// The open scope's batch of this thread; a plain pointer to an object the thread itself owns.
thread_local SendBatch* currentBatch = nullptr;

}  // namespace

SendBatch::SendBatch()
    : buffers_(kCapacity), entries_(kCapacity), messages_(kCapacity), vectors_(kCapacity) {}

SendBatch::Scope::Scope(SendBatch& batch) : batch_(batch), outer_(currentBatch) { currentBatch = &batch; }

SendBatch::Scope::~Scope() {
  batch_.Flush();
  currentBatch = outer_;
}

SendBatch* SendBatch::Current() { return currentBatch; }

void SendBatch::Add(const std::shared_ptr<const SendPath>& path, std::span<const std::uint8_t> datagram) {
  if (datagram.size() > kDatagramRoom) return;
  if (count_ == kCapacity || (count_ > 0 && entries_[0].path->socket != path->socket)) Flush();
  std::memcpy(buffers_[count_].data(), datagram.data(), datagram.size());
  entries_[count_] = Entry{path, datagram.size()};
  vectors_[count_] = iovec{buffers_[count_].data(), datagram.size()};
  msghdr& header = messages_[count_].msg_hdr;
  header = msghdr{};
  // sendmmsg only reads the address; the path stays alive through entries_.
  header.msg_name = const_cast<sockaddr_storage*>(&path->destination);
  header.msg_namelen = path->destinationLength;
  header.msg_iov = &vectors_[count_];
  header.msg_iovlen = 1;
  ++count_;
}

void SendBatch::Flush() {
  if (count_ == 0) return;
  const int fd = entries_[0].path->socket->native_handle();
  std::size_t next = 0;
  while (next < count_) {
    int sent = ::sendmmsg(fd, &messages_[next], static_cast<unsigned>(count_ - next), MSG_DONTWAIT);
    if (sent > 0) {
      next += static_cast<std::size_t>(sent);
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;  // the peer's send buffer is full: it loses the rest of its own run
    } else {
      ++next;  // one refused datagram does not take the others with it
    }
  }
  for (std::size_t i = 0; i < count_; ++i) entries_[i].path.reset();
  count_ = 0;
}

}  // namespace rtc::pc
