#include "sidecar/fan_out.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>

#include "rtc/media/local_rtp_track.hpp"
#include "sidecar/settings.hpp"
#include "sidecar/state.hpp"

namespace sidecar {
namespace {

constexpr std::size_t kMaxDefaultThreads = 8;

std::size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// The sender threads sleep on a plain futex: std::atomic::wait spins through sched_yield first,
// which a thread that sleeps once per packet pays every time.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void sleepWhileEqual(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  while (word.load(std::memory_order_acquire) == seen) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr,
              0);
  }
}

// The same until `deadline` at the latest (the futex's timeout is relative, on the steady clock).
void sleepWhileEqualUntil(std::atomic<std::uint32_t>& word, std::uint32_t seen, common::TimePoint deadline) {
  while (word.load(std::memory_order_acquire) == seen) {
    const common::Duration left = deadline - common::Clock::now();
    if (left <= common::Duration::zero()) return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec timeout{static_cast<time_t>(seconds.count()),
                           static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr,
              0);
  }
}

void wakeAll(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

const std::shared_ptr<rtc::media::LocalRtpTrack>& trackOf(const Peer& peer, MediaStream stream) {
  return stream == MediaStream::kVideo ? peer.VideoTrack : peer.AudioTrack;
}

// Each peer of a shard lives in its own allocation, cold after a shard's worth of others; its
// writes mostly wait on memory. Loading three levels ahead (the peer, its track, the track's
// binding list) hides that: each address is known only once the one before it is loaded.
void prefetchAhead(std::span<const std::shared_ptr<Peer>> peers, std::size_t i, MediaStream stream) {
  if (i + 3 < peers.size()) {
    const Peer& ahead = *peers[i + 3];
    __builtin_prefetch(&ahead.Active);
    __builtin_prefetch(&trackOf(ahead, stream));
  }
  if (i + 2 < peers.size()) {
    if (const auto& track = trackOf(*peers[i + 2], stream)) track->PrefetchState();
  }
  if (i + 1 < peers.size()) {
    if (const auto& track = trackOf(*peers[i + 1], stream)) track->PrefetchBindings();
  }
}

}  // namespace

common::TimePoint PacingSchedule::Release(std::size_t bytes, common::TimePoint now) {
  Count(bytes, now);
  const std::optional<double> rate = Rate(now);
  if (!rate) {
    chunkStart_ = now;
    chunkBytes_ = 0;
    chunkLimit_ = kFirstChunkBytes;
    return now;
  }
  const double paced = kPaceFactor * *rate;
  // A packet joins the open chunk while it has room and, counting this packet, has not drained
  // yet: the packets of one burst, received over a fraction of a millisecond, stay together.
  if (chunkBytes_ + bytes <= chunkLimit_ && chunkStart_ + Drain(chunkBytes_ + bytes, paced) >= now) {
    chunkBytes_ += bytes;
    return std::max(chunkStart_, now);
  }
  const common::TimePoint drained = chunkStart_ + Drain(chunkBytes_, paced);
  chunkLimit_ = drained <= now ? kFirstChunkBytes : kChunkBytes;
  chunkStart_ = std::clamp(drained, now, now + kMaxHold);
  chunkBytes_ = bytes;
  return chunkStart_;
}

std::optional<double> PacingSchedule::Rate(common::TimePoint now) const {
  if (bucketsUsed_ == 0) return std::nullopt;
  const common::Duration measured = (bucketsUsed_ - 1) * kRateBucket + (now - bucketStart_);
  if (measured < kMinMeasured) return std::nullopt;
  std::uint64_t total = 0;
  for (std::uint64_t counted : bucketBytes_) total += counted;
  return static_cast<double>(total) / std::chrono::duration<double>(measured).count();
}

void PacingSchedule::Count(std::size_t bytes, common::TimePoint now) {
  if (bucketsUsed_ == 0 || now - bucketStart_ >= kRateBuckets * kRateBucket) {
    // The first packet, or one after a silence longer than the window: the count starts afresh.
    bucketBytes_.fill(0);
    bucket_ = 0;
    bucketsUsed_ = 1;
    bucketStart_ = now;
  }
  while (now - bucketStart_ >= kRateBucket) {
    bucket_ = (bucket_ + 1) % kRateBuckets;
    bucketBytes_[bucket_] = 0;
    bucketsUsed_ = std::min(bucketsUsed_ + 1, kRateBuckets);
    bucketStart_ += kRateBucket;
  }
  bucketBytes_[bucket_] += bytes;
}

common::Duration PacingSchedule::Drain(std::size_t bytes, double pacedRate) {
  return std::chrono::duration_cast<common::Duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / pacedRate));
}

// At least two wherever two cores exist: with one thread ingest sends inline, one packet per peer
// at a time, and a small machine loses the batched runs it needs most.
std::size_t defaultFanOutThreads() {
  const std::size_t cores = usableCores();
  if (cores < 2) return 1;
  return std::clamp<std::size_t>(cores / 2, 2, kMaxDefaultThreads);
}

std::size_t fanOutThreadsSetting() {
  std::int64_t threads = envIntOrDefault("SIDECAR_FANOUT_THREADS", 0);
  if (threads < 1 || threads > static_cast<std::int64_t>(FanOut::kMaxThreads)) return defaultFanOutThreads();
  return static_cast<std::size_t>(threads);
}

FanOut::FanOut(std::size_t threads, common::SharedMutex& peersLock, std::size_t peersPerShardFirst)
    : peersLock_(peersLock),
      shardCount_(std::clamp<std::size_t>(threads, 1, kMaxThreads)),
      peersPerShardFirst_(peersPerShardFirst),
      shards_(shardCount_),
      resumeFrom_(shardCount_) {
  for (auto& feed : feeds_) feed = std::make_unique<Feed>();
}

FanOut::~FanOut() {
  stopping_.store(true, std::memory_order_release);
  Wake();
  WakeIdle();
  for (auto& sender : senders_) sender.join();
}

void FanOut::Start() {
  if (Inline() || !senders_.empty()) return;
  for (std::size_t shard = 0; shard < shardCount_; ++shard) {
    senders_.emplace_back([this, shard] { RunSender(shard); });
  }
}

PacketSlot& FanOut::NextSlot(MediaStream stream) {
  Feed& feed = FeedOf(stream);
  PacketSlot& slot = feed.slots[feed.published.load(std::memory_order_relaxed) % kSlotsPerStream];
  if (Inline() && slot.holders.load(std::memory_order_relaxed) != 0) {
    // Held by this very thread, the oldest of a ring of paced packets: it leaves now, early,
    // rather than wait for a sender that is this thread.
    slot.releaseAt = {};
    SendDue(stream, common::Clock::now());
  }
  // The senders release slots in delivery order, so this waits only when the slowest of them is
  // a whole ring behind; it may be asleep on packets delivered without a wake-up.
  if (slot.holders.load(std::memory_order_acquire) != 0) {
    Wake();
    WakeIdle();
  }
  for (std::uint32_t held = slot.holders.load(std::memory_order_acquire); held != 0;
       held = slot.holders.load(std::memory_order_acquire)) {
    slot.holders.wait(held, std::memory_order_acquire);
  }
  slot.releaseAt = {};
  return slot;
}

void FanOut::Deliver(MediaStream stream, PacketSlot& slot, common::TimePoint now, bool wakeSenders) {
  Feed& feed = FeedOf(stream);
  slot.deliveredAt = common::Clock::now();
  const std::uint64_t targets = Publish(feed, slot);
  if (Inline()) {
    SendDue(stream, now);
    return;
  }
  // A target whose thread cleared its bit meanwhile may be falling asleep as idle without seeing it.
  if (occupied_.load(std::memory_order_seq_cst) != targets) WakeIdle();
  if (wakeSenders) Wake();
}

std::uint64_t FanOut::Publish(Feed& feed, PacketSlot& slot) {
  const std::uint64_t index = feed.published.load(std::memory_order_relaxed);
  const std::uint64_t targets = occupied_.load(std::memory_order_seq_cst);
  // Written like a sequence lock: a thread that reads `index` as the sequence both before and after
  // the targets has read this delivery's targets, not those of the slot's next use.
  slot.sequence.store(PacketSlot::kRewriting, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.targets.store(targets, std::memory_order_relaxed);
  slot.holders.store(static_cast<std::uint32_t>(std::popcount(targets)), std::memory_order_relaxed);
  slot.sequence.store(index, std::memory_order_release);
  feed.published.store(index + 1, std::memory_order_seq_cst);
  return targets;
}

common::TimePoint FanOut::SendHeld(MediaStream stream) {
  if (!Inline()) return common::TimePoint::max();
  Feed& feed = FeedOf(stream);
  if (feed.inlineCursor == feed.published.load(std::memory_order_relaxed)) return common::TimePoint::max();
  return SendDue(stream, common::Clock::now());
}

common::TimePoint FanOut::SendDue(MediaStream stream, common::TimePoint now) {
  Feed& feed = FeedOf(stream);
  common::TimePoint due = common::TimePoint::max();
  while (SendReady(0, stream, feed.inlineCursor, feed.inlineSends, now, due)) {
  }
  return due;
}

void FanOut::Wake() {
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wakeAll(wake_);
}

void FanOut::WakeIdle() {
  idleWake_.fetch_add(1, std::memory_order_seq_cst);
  wakeAll(idleWake_);
}

bool FanOut::SendToShard(std::size_t shard, MediaStream stream,
                         std::span<const rtc::rtp::RtpPacket* const> packets,
                         std::span<const std::uint64_t> positions, common::TimePoint now,
                         rtc::pc::SendBatch& sends) {
  common::ReaderLock lock(peersLock_);
  const Shard& peers = shards_[shard];
  if (peers.empty()) {
    // No writer can fill it while this lock is held; one that does later sets the bit again.
    occupied_.fetch_and(~(std::uint64_t{1} << shard), std::memory_order_seq_cst);
    return false;
  }
  const std::uint64_t resumeFrom = resumeFrom_[shard][static_cast<std::size_t>(stream)];
  while (!positions.empty() && positions.front() < resumeFrom) {
    positions = positions.subspan(1);
    packets = packets.subspan(1);
  }
  // Opened under the lock and flushed before it is released: a peer removed by a writer has had
  // its last datagram sent by the time the writer gets the lock.
  rtc::pc::SendBatch::Scope batched(sends);
  for (std::size_t i = 0; i < peers.size(); ++i) {
    prefetchAhead(peers, i, stream);
    const auto& peer = peers[i];
    if (!peer->Active.load(std::memory_order_acquire)) continue;
    const auto& track = trackOf(*peer, stream);
    if (!track) continue;
    (void)track->WriteRtp(packets, now);
  }
  return true;
}

bool FanOut::DeliveredTo(const PacketSlot& slot, std::uint64_t cursor, std::size_t shard) {
  if (slot.sequence.load(std::memory_order_acquire) != cursor) return false;
  const std::uint64_t targets = slot.targets.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  if (slot.sequence.load(std::memory_order_relaxed) != cursor) return false;
  return ((targets >> shard) & 1u) != 0;
}

bool FanOut::SendReady(std::size_t shard, MediaStream stream, std::uint64_t& cursor,
                       rtc::pc::SendBatch& sends, common::TimePoint now, common::TimePoint& due) {
  Feed& feed = FeedOf(stream);
  const std::uint64_t published = feed.published.load(std::memory_order_seq_cst);
  if (cursor == published) return false;
  // A thread that slept with an empty shard may be far behind. Nothing older than a ring can be
  // its own: ingest reuses a slot only once its holders have let go.
  if (published - cursor > kSlotsPerStream) cursor = published - kSlotsPerStream;
  const std::uint64_t from = cursor;
  std::array<PacketSlot*, kMaxBatch> mine;
  std::array<std::uint64_t, kMaxBatch> positions;
  std::size_t count = 0;
  for (; cursor != published && count < kMaxBatch; ++cursor) {
    PacketSlot& slot = feed.slots[cursor % kSlotsPerStream];
    if (!DeliveredTo(slot, cursor, shard)) continue;
    // Held by this thread, so ingest does not touch it until the thread lets go.
    if (slot.releaseAt > now) {
      due = std::min(due, slot.releaseAt);
      break;
    }
    positions[count] = cursor;
    mine[count++] = &slot;
  }
  if (count == 0) return cursor != from;
  std::array<const rtc::rtp::RtpPacket*, kMaxBatch> packets;
  for (std::size_t i = 0; i < count; ++i) packets[i] = &mine[i]->packet;
  SendToShard(shard, stream, std::span(packets).first(count), std::span(positions).first(count), now, sends);
  for (PacketSlot* slot : std::span(mine).first(count)) {
    // Read while still holding the slot: once the count reaches zero ingest may reuse it.
    const common::TimePoint sendable = std::max(slot->deliveredAt, slot->releaseAt);
    if (slot->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // The last sender to finish with a packet times its whole fan-out.
      durations_.Observe(common::Clock::now() - sendable);
      slot->holders.notify_all();
    }
  }
  return true;
}

void FanOut::RunSender(std::size_t shard) {
  rtc::pc::SendBatch sends;
  // Every thread starts before the first delivery, so each has to see every slot from the first.
  std::array<std::uint64_t, 2> cursors{0, 0};
  // The earliest release time among the packets this thread holds back, if any.
  common::TimePoint due = common::TimePoint::max();
  const auto sendReady = [&] {
    due = common::TimePoint::max();
    const bool video = SendReady(shard, MediaStream::kVideo, cursors[0], sends, common::Clock::now(), due);
    return SendReady(shard, MediaStream::kAudio, cursors[1], sends, common::Clock::now(), due) || video;
  };
  const std::uint64_t own = std::uint64_t{1} << shard;
  while (true) {
    const std::uint32_t seen = wake_.load(std::memory_order_seq_cst);
    const std::uint32_t idleSeen = idleWake_.load(std::memory_order_seq_cst);
    if (sendReady()) continue;
    if (stopping_.load(std::memory_order_acquire)) return;
    if ((occupied_.load(std::memory_order_seq_cst) & own) != 0) {
      if (due == common::TimePoint::max()) {
        sleepWhileEqual(wake_, seen);
      } else {
        sleepWhileEqualUntil(wake_, seen, due);
      }
      continue;
    }
    // Idle until a writer gives the shard a peer. A delivery made to it just before it emptied is
    // looked for once more first; a later one that it misses here makes ingest wake the idle.
    // Packets it still holds back are let go at their release time, so ingest never waits on them
    // for longer than that.
    if (sendReady()) continue;
    if (due == common::TimePoint::max()) {
      sleepWhileEqual(idleWake_, idleSeen);
    } else {
      sleepWhileEqualUntil(idleWake_, idleSeen, due);
    }
  }
}

void FanOut::AssumeHeld(const common::SharedMutex& held) const {
  if (&held != &peersLock_) std::abort();
}

void FanOut::AddPeer(const common::SharedMutex& held, std::shared_ptr<Peer> peer) {
  AssumeHeld(held);
  auto filling =
      std::ranges::find_if(shards_, [&](const Shard& shard) { return shard.size() < peersPerShardFirst_; });
  if (filling == shards_.end()) {
    filling = std::ranges::min_element(shards_, {}, [](const Shard& shard) { return shard.size(); });
  }
  filling->push_back(std::move(peer));
  NoteFilled(static_cast<std::size_t>(filling - shards_.begin()));
}

void FanOut::RemovePeer(const common::SharedMutex& held, const Peer& peer) {
  AssumeHeld(held);
  for (Shard& shard : shards_) {
    auto it = std::ranges::find_if(shard, [&](const auto& held) { return held.get() == &peer; });
    if (it == shard.end()) continue;
    *it = std::move(shard.back());
    shard.pop_back();
    return;
  }
}

void FanOut::RemoveAllPeers(const common::SharedMutex& held) {
  AssumeHeld(held);
  for (Shard& shard : shards_) shard.clear();
}

void FanOut::NoteFilled(std::size_t shard) {
  const std::uint64_t bit = std::uint64_t{1} << shard;
  if ((occupied_.fetch_or(bit, std::memory_order_seq_cst) & bit) != 0) return;
  // Its thread had found it empty: what was delivered to it before now belongs to no peer here.
  for (std::size_t stream = 0; stream < feeds_.size(); ++stream)
    resumeFrom_[shard][stream] = feeds_[stream]->published.load(std::memory_order_seq_cst);
  WakeIdle();
}

std::size_t FanOut::PeerCount() const {
  common::ReaderLock lock(peersLock_);
  std::size_t count = 0;
  for (const Shard& shard : shards_) count += shard.size();
  return count;
}

}  // namespace sidecar
