#pragma once

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rtc/media/rtp_transport.hpp"
#include "rtc/mux/datagram_size.hpp"
#include "rtc/srtp/profile.hpp"

namespace rtc::pc {

struct SendPath;

// Gathers the protected media datagrams that one thread sends while a Scope is open and hands
// each run of datagrams for the same socket to the kernel with one sendmmsg. A fan-out thread
// writes a few packets to one peer after another, so its sends arrive grouped by socket.
// Sends are non-blocking: a socket whose buffer is full loses the rest of its own run only.
//
// Consecutive datagrams to one destination that all have the first one's size, but for a last
// one that may be shorter (the packets of one video frame), go as one message that the kernel
// segments (UDP GSO), which costs it one route lookup and one pass through the stack for them
// all; the peer still receives separate datagrams. Where the kernel or the device refuses that,
// the datagrams go one by one, and a batch that was told segmentation is unsupported stops
// asking. A refusal for one destination alone (a route whose MTU is below the segment size) is
// noted on its path, whose later runs then go one by one without asking again on every flush.
//
// No datagram longer than a peer's path takes leaves: Add drops it, and one the kernel refuses
// as too long (a route below even that) is dropped too; both are counted.
//
// Storage is allocated once at construction; adding and flushing allocate nothing. The batch is
// found through a per-thread pointer so that the transports need no extra argument on the
// track's write path. One batch per thread; a Scope must not outlive the locks that make its
// sends legal (it flushes when it closes).
class SendBatch {
 public:
  // Datagrams held before a flush; a burst of a key frame fills a few of them.
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kDatagramRoom = mux::kMaxDatagramSize;
  static_assert(media::kMaxRtpPacketSize + srtp::kMaxRtpTrailer <= kDatagramRoom,
                "a protected RTP packet must fit one datagram");

  // Datagrams in one segmented message: the kernel's limit, and a UDP payload's.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSegmentedBytes = 65'000;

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
  void Add(std::shared_ptr<const SendPath> path, std::span<const std::uint8_t> datagram);
  void Flush();

  // Whether runs are still sent as segmented messages; a test turns it off to compare.
  bool Segmenting() const { return segmenting_; }
  void SetSegmenting(bool segmenting) { segmenting_ = segmenting; }

  // What this batch did not send as asked, since it was made.
  struct Counters {
    std::uint64_t refusedRuns = 0;     // segmented messages the kernel refused; sent one by one
    std::uint64_t tooLongDropped = 0;  // datagrams over kDatagramRoom, or refused as too long
  };
  const Counters& GetCounters() const { return counters_; }

 private:
  struct Entry {
    std::shared_ptr<const SendPath> path;  // keeps the socket open until the flush
    std::size_t length = 0;
  };
  // Room for one UDP_SEGMENT control message.
  struct SegmentControl {
    alignas(cmsghdr) std::array<unsigned char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
  };
  struct Segmented {
    std::size_t first = 0;  // entry index
    std::size_t count = 0;
  };

  // Hands `messages` to the kernel in order; one it refuses goes to `refused(index, errno)`, which
  // may send it another way and says whether to go on. False once the socket's buffer is full.
  template <typename Refused>
  static bool SendAll(int fd, std::span<mmsghdr> messages, Refused refused);
  // Sends the held entries, each run of them that can be one segmented message as one.
  void SendRuns(int fd);
  // How many entries from `first` on can go as one segmented message (1 when not segmenting).
  std::size_t SegmentableRun(std::size_t first) const;

  std::vector<std::array<std::uint8_t, kDatagramRoom>> buffers_;
  std::vector<Entry> entries_;
  std::vector<mmsghdr> messages_;  // one per entry
  std::vector<iovec> vectors_;
  std::vector<mmsghdr> segmentedMessages_;  // one per run of entries (a run may be one entry)
  std::vector<Segmented> segmented_;
  std::vector<SegmentControl> controls_;
  std::size_t count_ = 0;
  bool segmenting_ = true;
  Counters counters_;
};

}  // namespace rtc::pc
