#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/media/rtp_transport.hpp"
#include "rtc/srtp/context.hpp"

namespace rtc::pc {

struct SendPath;

// Gathers the protected media datagrams that one thread sends while a Scope is open and hands
// each run of datagrams for the same socket to the kernel with one sendmmsg. A fan-out thread
// writes a few packets to one peer after another, so its sends arrive grouped by socket.
// Sends are non-blocking: a socket whose buffer is full loses the rest of its own run only.
//
// Storage is allocated once at construction; adding and flushing allocate nothing. The batch is
// found through a per-thread pointer so that the transports need no extra argument on the
// track's write path. One batch per thread; a Scope must not outlive the locks that make its
// sends legal (it flushes when it closes).
class SendBatch {
 public:
  // Datagrams held before a flush; a burst of a key frame fills a few of them.
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kDatagramRoom = media::kMaxRtpPacketSize + srtp::Context::kMaxTrailer;

  SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // Routes this thread's media sends into `batch` until it closes, then sends what is left.
  class Scope {
   public:
    explicit Scope(SendBatch& batch);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    SendBatch& batch_;
    SendBatch* outer_;
  };

  // The batch of the calling thread's open scope, or nullptr.
  static SendBatch* Current();

  // Copies `datagram` in for `path`; a datagram for another socket, or a full batch, first
  // sends what is held.
  void Add(const std::shared_ptr<const SendPath>& path, std::span<const std::uint8_t> datagram);
  void Flush();

 private:
  struct Entry {
    std::shared_ptr<const SendPath> path;  // keeps the socket open until the flush
    std::size_t length = 0;
  };

  std::vector<std::array<std::uint8_t, kDatagramRoom>> buffers_;
  std::vector<Entry> entries_;
  std::vector<mmsghdr> messages_;
  std::vector<iovec> vectors_;
  std::size_t count_ = 0;
};

}  // namespace rtc::pc
