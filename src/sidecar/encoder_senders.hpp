#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/clock.hpp"
#include "common/result.hpp"

namespace sidecar {

// An IPv4 UDP sender as recvmsg reports it, in host byte order.
struct SenderAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  bool operator==(const SenderAddress&) const = default;
};

// The address a UDP socket is bound to, as far as IPv4 senders go: `ip` 0 is every address.
struct BoundAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  bool Sends(SenderAddress sender) const { return port == sender.port && (ip == 0 || ip == sender.ip); }
  bool operator==(const BoundAddress&) const = default;
};

// Which encoder ingest accepts. `pid` 0: none is running. A generation grows with every start,
// and with the begin of a replacement. `handover`: the sender of the generation before is still
// forwarded until this generation's encoder sends; its datagrams queued before its kill are the
// replacement's seamless part.
struct EncoderIdentity {
  pid_t pid = 0;
  std::uint32_t generation = 0;  // 31 bits
  bool handover = false;

  bool Ended() const { return pid == 0 && !handover; }
  std::uint64_t Pack() const {
    return static_cast<std::uint64_t>((generation << 1) | (handover ? 1u : 0u)) << 32 |
           static_cast<std::uint32_t>(pid);
  }
  static EncoderIdentity Unpack(std::uint64_t word) {
    auto high = static_cast<std::uint32_t>(word >> 32);
    return {static_cast<pid_t>(word & 0xffffffffu), high >> 1, (high & 1u) != 0};
  }
  bool operator==(const EncoderIdentity&) const = default;
};

// The identity ingest reads, in one word: ingest loads it once per datagram, and each change is
// one compare-and-swap, so an older encoder's exit never ends a newer one's identity. Shared with
// the encoders' exit watchers, which may outlive the service record.
class EncoderIdentityCell {
 public:
  EncoderIdentity Load() const { return EncoderIdentity::Unpack(word_.load(std::memory_order_acquire)); }
  // Before a running encoder is killed for a successor: its sender stays forwarded until the
  // successor's first datagram, and its own exit or kill no longer ends the identity.
  EncoderIdentity BeginHandover();
  // A started child; the identity returned is the one its exit or stop ends. A start while an
  // encoder runs (or hands over) is a replacement.
  EncoderIdentity Start(pid_t pid);
  // `who` exited or was stopped: no sender is accepted until the next start. Does nothing when
  // the identity has moved on from `who`.
  void End(EncoderIdentity who);

 private:
  std::atomic<std::uint64_t> word_{0};
};

// Which UDP sockets belong to process `pid` or one of its descendants (an encoder started through
// a wrapper script), in time that does not grow with the host's sockets. Two ways, either of which
// a host may lack:
// - listing: the tree's socket descriptors, each duplicated (pidfd_getfd, which the service may
//   use on its own descendants) and asked the address it is bound to;
// - lookup: the kernel names the socket a datagram from a sender came from (a sock_diag lookup,
//   one hash probe), and the tree's descriptors are searched for it.
// Answers are only as fresh as the moment of the call.
class SenderCheck {
 public:
  // `ingestPort` is the 127.0.0.1 port the datagrams arrive on (a connected sender matches only
  // its peer). Fails where neither way works here (some containers); the text says why.
  static common::Result<std::unique_ptr<SenderCheck>> Open(std::uint16_t ingestPort);
  ~SenderCheck();
  SenderCheck(const SenderCheck&) = delete;
  SenderCheck& operator=(const SenderCheck&) = delete;

  // Whether ListSockets can answer on this host; the error says why not.
  const common::Status& Listing() const { return listing_; }
  // Whether OwnedByProcessTree can answer on this host.
  bool LooksUpSenders() const { return fd_ >= 0; }

  // The addresses the tree's UDP sockets are bound to (a bounded number), into `out`. False where
  // some process of the tree refuses its descriptors to this one.
  bool ListSockets(pid_t pid, std::vector<BoundAddress>& out) const;
  bool OwnedByProcessTree(pid_t pid, SenderAddress sender);

 private:
  SenderCheck(int fd, std::uint16_t ingestPort, common::Status listing)
      : fd_(fd), ingestPort_(ingestPort), listing_(std::move(listing)) {}
  // The inode of the UDP socket on this host that receives what 127.0.0.1:ingestPort sends to
  // `sender`, if there is one.
  common::Result<std::uint64_t> SocketInode(SenderAddress sender);

  const int fd_;  // NETLINK_SOCK_DIAG; -1 where the host offers none
  const std::uint16_t ingestPort_;
  const common::Status listing_;
  std::uint32_t sequence_ = 0;
};

// Tells one ingest port's datagrams apart by sender. Each encoder process sends from its own
// socket, so a new sender address that belongs to the encoder the service started last is a new
// encoder; on a replacement the sender it replaces is still forwarded until the successor's first
// datagram, and dropped after it. Once an encoder has exited or been stopped, no sender is
// forwarded until the next start. A sender that belongs to no encoder of ours is a stranger and
// never forwarded.
class EncoderSenderFilter {
 public:
  enum class Verdict { kCurrent, kNewEncoder, kForeign };
  // The addresses the tree of `pid` has bound, into `out`; false where it cannot tell.
  using SocketListing = std::function<bool(pid_t, std::vector<BoundAddress>&)>;
  // Whether `sender`'s socket belongs to the tree of `pid`.
  using OwnershipCheck = std::function<bool(pid_t, SenderAddress)>;
  using ClockSource = std::function<common::TimePoint()>;

  // Each new sender is checked by `ownedBy`. Without a check (the host offers none) the first
  // sender after each start is taken as that encoder. `clock` times the checks, which pace
  // themselves by what they cost.
  explicit EncoderSenderFilter(OwnershipCheck ownedBy, ClockSource clock = common::Clock::now)
      : EncoderSenderFilter(nullptr, std::move(ownedBy), std::move(clock)) {}
  // The encoder's sockets are listed, and a sender is looked up among them; `ownedBy` (may be
  // empty) checks a sender when a listing fails.
  EncoderSenderFilter(SocketListing listSockets, OwnershipCheck ownedBy,
                      ClockSource clock = common::Clock::now)
      : listSockets_(std::move(listSockets)), ownedBy_(std::move(ownedBy)), clock_(std::move(clock)) {}

  // `now`: when the datagram was received.
  Verdict Classify(SenderAddress from, EncoderIdentity encoder, common::TimePoint now);

 private:
  // After a check that found a stranger, further unknown senders are dropped unchecked for this
  // many times the check's own cost: strangers rotating their source port spend at most about a
  // twentieth of the loop's time on checks, however many ports they use. A sender the last listing
  // found is listed again at once, pause or not: a stranger can send from such a port only once the
  // tree has closed that socket, and then only until this listing.
  static constexpr int kCheckCostFactor = 20;
  // Strangers dropped without a check each; the pace above, not this table, bounds their cost.
  static constexpr std::size_t kRememberedStrangers = 16;

  enum class Ownership { kOwned, kStranger, kUnchecked };

  struct Stranger {
    SenderAddress address;
    std::uint32_t generation = 0;
    bool used = false;
  };

  // Whether current_ is still forwarded under `encoder`: as its encoder, or as the one it replaces.
  bool CurrentHonoured(EncoderIdentity encoder) const;
  // A new encoder's sockets are yet to be listed, and no stranger of an older one delays that.
  void Follow(EncoderIdentity encoder);
  Ownership OwnedByEncoder(SenderAddress from, EncoderIdentity encoder, bool isCurrent,
                           common::TimePoint now);
  bool Check(SenderAddress from, pid_t pid);
  bool Listed(SenderAddress from) const;
  bool KnownStranger(SenderAddress from, std::uint32_t generation) const;
  void RememberStranger(SenderAddress from, std::uint32_t generation);

  SocketListing listSockets_;
  OwnershipCheck ownedBy_;
  ClockSource clock_;
  bool hasCurrent_ = false;
  SenderAddress current_;
  pid_t currentPid_ = 0;
  // The generation whose encoder current_ was found to be.
  std::uint32_t confirmedGeneration_ = 0;
  // The generation whose encoder current_ was found not to be: it is that one's predecessor.
  std::uint32_t predecessorOf_ = 0;
  bool predecessorChecked_ = false;
  // What the last listing of `followed_`'s tree found bound.
  EncoderIdentity followed_;
  std::vector<BoundAddress> listed_;
  std::array<Stranger, kRememberedStrangers> strangers_{};
  std::size_t nextStranger_ = 0;
  common::TimePoint checksPausedUntil_{};
};

}  // namespace sidecar
