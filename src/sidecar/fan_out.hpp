#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/atomic_histogram.hpp"
#include "common/clock.hpp"
#include "common/mutex.hpp"
#include "rtc/pc/send_batch.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace sidecar {

struct Peer;

// The largest datagram a stream accepts; anything longer is reported and dropped.
inline constexpr std::size_t kIngestDatagramSize = 1500;

enum class MediaStream : std::size_t { kVideo = 0, kAudio = 1 };

// Fan-out time per packet: from a few viewers on a quiet machine (microseconds) to thousands.
inline constexpr std::array<std::chrono::nanoseconds, 12> kFanOutBuckets = {
    std::chrono::microseconds(10),  std::chrono::microseconds(25),   std::chrono::microseconds(50),
    std::chrono::microseconds(100), std::chrono::microseconds(250),  std::chrono::microseconds(500),
    std::chrono::milliseconds(1),   std::chrono::microseconds(2500), std::chrono::milliseconds(5),
    std::chrono::milliseconds(10),  std::chrono::milliseconds(25),   std::chrono::milliseconds(100),
};
using FanOutDurations = common::AtomicHistogram<kFanOutBuckets.size()>;

// One received datagram, parsed once by ingest and then only read by the sender threads it was
// delivered to, until the last of them lets go of it.
struct PacketSlot {
  static constexpr std::uint64_t kRewriting = ~std::uint64_t{0};

  std::array<std::uint8_t, kIngestDatagramSize> bytes;
  rtc::rtp::RtpPacket packet;  // refers into bytes
  std::atomic<std::uint32_t> holders{0};
  // Which delivery this slot holds (kRewriting while ingest changes `targets`) and the sender
  // threads it was delivered to, one bit each: a thread that was not delivered a slot may still
  // look at these two while ingest reuses it, never at the rest.
  std::atomic<std::uint64_t> sequence{kRewriting};
  std::atomic<std::uint64_t> targets{0};
  common::TimePoint deliveredAt{};  // when ingest published it, for the fan-out's duration
  // When the sender threads may send it: a burst is spread by ingest's pacing schedule. The
  // default, the clock's epoch, is at once; NextSlot resets it for every use.
  common::TimePoint releaseAt{};
};

// When each packet of one stream may leave, so that a burst a shallow bottleneck queue would
// tail-drop (a key frame, any large frame) is spread at kPaceFactor times the stream's own rate.
// Every viewer of a stream is sent the same packets, so one schedule per stream serves them all:
// ingest stamps each slot, and the sender threads send what is due. Packets are grouped in chunks
// that leave together (one GSO run per peer); a chunk starts once the one before it has drained at
// the paced rate. The first chunk after a drained one may hold kFirstChunkBytes, the later ones of
// the same burst kChunkBytes, so an ordinary frame still goes at once as one run. Until
// the stream's rate is known nothing is held, and nothing is held longer than kMaxHold, so a
// sudden rise of the rate delays its packets a little at most while the estimate catches up.
class PacingSchedule {
 public:
  // Twice the stream: on a link of about twice the stream's rate a key frame fills the queue by
  // little more than one chunk. At 2.5 times, each chunk there leaves about a kilobyte more queued
  // than the link drained meanwhile, past an 8 KB queue before a 30-packet key frame is out.
  static constexpr double kPaceFactor = 2.0;
  // Six full packets (7.3 KB) into a drained queue: a 1.5 Mbit/s stream's frames at 30 fps are
  // five or six packets, and each extra run costs every viewer a send; a shallow (8 KB) queue
  // still takes it. Behind it, four at a time: the queue the first left is still draining.
  static constexpr std::size_t kFirstChunkBytes = 6 * 1216;
  static constexpr std::size_t kChunkBytes = 4 * 1216;
  // The rate is the stream's bytes over the last two seconds, counted in quarters of a second; it
  // is known once half a second has been counted.
  static constexpr common::Duration kRateBucket = std::chrono::milliseconds(250);
  static constexpr std::size_t kRateBuckets = 8;
  static constexpr common::Duration kMinMeasured = std::chrono::milliseconds(500);
  // Far more than a key frame takes to leave at the paced rate (about 100 ms for 30 packets at
  // 1.5 Mbit/s), and a fraction of the slots a stream holds.
  static constexpr common::Duration kMaxHold = std::chrono::milliseconds(150);

  // Counts a packet of `bytes` that arrived at `now` and says when it may leave (never before
  // `now`). Calls come in the order of `now`.
  common::TimePoint Release(std::size_t bytes, common::TimePoint now);
  // The stream's bytes per second at `now`, once known.
  std::optional<double> Rate(common::TimePoint now) const;

 private:
  void Count(std::size_t bytes, common::TimePoint now);
  static common::Duration Drain(std::size_t bytes, double pacedRate);

  std::array<std::uint64_t, kRateBuckets> bucketBytes_{};
  std::size_t bucket_ = 0;       // the current bucket
  std::size_t bucketsUsed_ = 0;  // 0 before the first packet, then up to kRateBuckets
  common::TimePoint bucketStart_{};
  common::TimePoint chunkStart_{};
  std::size_t chunkBytes_ = 0;
  std::size_t chunkLimit_ = kFirstChunkBytes;  // of the open chunk
};

// Sender threads for the fan-out when the setting does not name a count: one per two cores the
// process may run on, at least one and at most eight.
std::size_t defaultFanOutThreads();
// SIDECAR_FANOUT_THREADS when it holds a count from 1 to 64, else the default.
std::size_t fanOutThreadsSetting();

// Writes each parsed packet to the tracks of every active peer. With one thread each stream's
// ingest loop does it itself, one peer after another, as the one sender of its stream: the slots
// of the packets pacing holds back stay published, and the loop sends them once due, from Deliver
// or SendHeld, waiting for its next datagram no longer than that. With more, a fixed set of
// sender threads each owns a shard of the peers: ingest publishes the packet's slot to those
// whose shards hold peers (no copy), and each writes it to its shard's peers, a few ready packets
// of one stream at a time, so a peer's sends leave as one sendmmsg. A slot goes back to ingest
// when its last holder has finished with it; ingest waits for that (the socket's receive buffer
// holds what arrives meanwhile), or with one thread sends it early. A thread with an empty shard is not woken
// for packets: it sleeps until its shard gains a peer, then starts with the packets delivered from then on.
//
// Peers: a sender thread reads its shard under peersLock for reading, once per batch of at most
// kMaxBatch packets, and has sent everything before it lets go; the writers of the peer map
// change the shards under the write lock. So a writer waits behind one batch per thread at most,
// and a peer removed under the write lock is sent nothing once the writer has the lock.
// Per-peer order holds because a peer stays in one shard and each thread takes a stream's packets
// in order; each thread alternates between the streams, so neither waits behind the other for
// more than a batch.
class FanOut {
 public:
  static constexpr std::size_t kSlotsPerStream = 512;
  // With no more packets per batch than threads, a writer waits no longer than behind one packet
  // sent to every peer by one thread.
  static constexpr std::size_t kMaxBatch = 8;

  // New peers fill one thread's shard up to this many before the next thread gets any: a few
  // viewers are sent by one or two busy threads rather than woken ones with a peer or two each.
  // 128 against 64 at 100 viewers: 6 % less CPU per packet per viewer (4 % at 200), for a
  // packet's fan-out taking 2.7 ms on average instead of 1.6 and at worst under 25 ms instead of
  // 10, well inside what 2,000 viewers take (15 ms on average, up to 100).
  static constexpr std::size_t kPeersPerShardFirst = 128;
  // One bit per thread in a delivery's targets.
  static constexpr std::size_t kMaxThreads = 64;

  FanOut(std::size_t threads, common::SharedMutex& peersLock,
         std::size_t peersPerShardFirst = kPeersPerShardFirst);
  // Stops and joins the sender threads; the ingest loops must have ended.
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  std::size_t Threads() const { return shardCount_; }
  // Starts the sender threads (none with one thread); once, before the first delivery.
  void Start();

  // Ingest, one thread per stream: the slot to receive the next datagram into. It stays the same
  // until Deliver publishes it.
  PacketSlot& NextSlot(MediaStream stream);
  // The slot holds a parsed packet: it reaches every active peer, and is not touched by the caller
  // again. With `wakeSenders` false, sleeping sender threads are left to the next delivery or
  // Wake(), so that the packets of one burst reach each peer as one batch; the caller must wake
  // them before it waits for anything.
  void Deliver(MediaStream stream, PacketSlot& slot, common::TimePoint now, bool wakeSenders = true);
  // Wakes the sender threads for what was delivered without waking them.
  void Wake();
  // Ingest, with one thread: sends the packets of `stream` held back until now, in order, and says
  // when the first of those still held is due (TimePoint::max() when none is, and always with
  // sender threads). Ingest waits for its next datagram no longer than that.
  common::TimePoint SendHeld(MediaStream stream);

  // Writers: `held` is the lock this fan-out was made with, held for writing.
  void AddPeer(const common::SharedMutex& held, std::shared_ptr<Peer> peer) REQUIRES(held);
  void RemovePeer(const common::SharedMutex& held, const Peer& peer) REQUIRES(held);
  void RemoveAllPeers(const common::SharedMutex& held) REQUIRES(held);
  // Peers held across all shards; takes peersLock for reading.
  std::size_t PeerCount() const EXCLUDES(peersLock_);

  // Per packet, the time from its delivery, or its release when pacing held it, until every peer
  // has been sent it.
  const FanOutDurations& Durations() const { return durations_; }

 private:
  using Shard = std::vector<std::shared_ptr<Peer>>;

  struct Feed {
    std::array<PacketSlot, kSlotsPerStream> slots;
    std::atomic<std::uint64_t> published{0};  // slots delivered so far
    // With one thread, the ingest thread's own: its sends, and the first delivery it has not sent.
    rtc::pc::SendBatch inlineSends;
    std::uint64_t inlineCursor = 0;
  };

  bool Inline() const { return shardCount_ == 1; }
  // Makes `slot` the feed's next delivery, to the shards that hold peers; returns those.
  std::uint64_t Publish(Feed& feed, PacketSlot& slot);
  // With one thread: sends what of `stream` is due at `now` and returns when the next held is due.
  common::TimePoint SendDue(MediaStream stream, common::TimePoint now);

  // Writes `packets` to the shard's active peers, but for those delivered (`positions`, none when
  // sending inline) before the shard last filled from empty; false when the shard holds no peer.
  bool SendToShard(std::size_t shard, MediaStream stream, std::span<const rtc::rtp::RtpPacket* const> packets,
                   std::span<const std::uint64_t> positions, common::TimePoint now, rtc::pc::SendBatch& sends)
      EXCLUDES(peersLock_);
  void RunSender(std::size_t shard);
  // Sends the ready packets of `stream` after `cursor` that were delivered to this shard, at most
  // kMaxBatch, and passes over the others; false when there were none of either. It stops at the
  // first of its own not yet due at `now`, whose release time it lowers `due` to.
  bool SendReady(std::size_t shard, MediaStream stream, std::uint64_t& cursor, rtc::pc::SendBatch& sends,
                 common::TimePoint now, common::TimePoint& due);
  // Whether the slot at `cursor` holds that delivery and it was made to `shard`.
  static bool DeliveredTo(const PacketSlot& slot, std::uint64_t cursor, std::size_t shard);
  // Writers, after adding a peer to `shard`: deliveries go to its thread from now on.
  void NoteFilled(std::size_t shard) REQUIRES(peersLock_);
  void WakeIdle();
  Feed& FeedOf(MediaStream stream) { return *feeds_[static_cast<std::size_t>(stream)]; }
  // Tells the analysis that `held` is peersLock_, which the compiler cannot see for itself.
  void AssumeHeld(const common::SharedMutex& held) const ASSERT_CAPABILITY(peersLock_);

  common::SharedMutex& peersLock_;
  const std::size_t shardCount_;
  const std::size_t peersPerShardFirst_;
  std::vector<Shard> shards_ GUARDED_BY(peersLock_);
  // Per shard and stream, the first delivery since the shard last filled from empty: one made
  // earlier to its thread is sent to none of its peers, so each peer's packets are one unbroken run.
  std::vector<std::array<std::uint64_t, 2>> resumeFrom_ GUARDED_BY(peersLock_);
  std::array<std::unique_ptr<Feed>, 2> feeds_;
  // A bit per shard: the sender threads each delivery goes to. Set by a writer that gives an empty
  // shard a peer; cleared by the shard's own thread once it finds the shard empty (under the read
  // lock), so the deliveries to a shard have no gap while any of its peers is in it. Read by
  // ingest without the lock.
  std::atomic<std::uint64_t> occupied_{0};
  std::atomic<std::uint32_t> wake_{0};      // bumped on every delivery and at the stop
  std::atomic<std::uint32_t> idleWake_{0};  // bumped when a shard gains peers, and at the stop
  std::atomic<bool> stopping_{false};
  FanOutDurations durations_{kFanOutBuckets};
  std::vector<std::thread> senders_;
};

}  // namespace sidecar
