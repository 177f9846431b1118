#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>

#include "common/clock.hpp"

namespace sidecar {

// An IPv4 UDP sender as recvmsg reports it, in host byte order.
struct SenderAddress {
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  bool operator==(const SenderAddress&) const = default;
};

// Which encoder the service started last: the child's pid and a generation that grows with every
// start, packed into one word so ingest reads both with one atomic load.
struct EncoderIdentity {
  pid_t pid = 0;
  std::uint32_t generation = 0;

  static std::uint64_t Pack(pid_t pid, std::uint32_t generation) {
    return static_cast<std::uint64_t>(generation) << 32 | static_cast<std::uint32_t>(pid);
  }
  static EncoderIdentity Unpack(std::uint64_t word) {
    return {static_cast<pid_t>(word & 0xffffffffu), static_cast<std::uint32_t>(word >> 32)};
  }
};

// Whether the UDP socket bound to `sender`'s port on this host belongs to process `pid` or one of
// its descendants (an encoder started through a wrapper script). Reads /proc; the answer is only as
// fresh as the moment of the call.
bool SocketOwnedByProcessTree(pid_t pid, SenderAddress sender);

// Tells one ingest port's datagrams apart by sender. Each encoder process sends from its own
// socket, so a new sender address that belongs to the encoder the service started last is a new
// encoder; the sender it replaces is still forwarded until the successor's first datagram, and
// dropped after it. A sender that belongs to no encoder of ours is a stranger and never forwarded.
class EncoderSenderFilter {
 public:
  enum class Verdict { kCurrent, kNewEncoder, kForeign };
  using OwnershipCheck = std::function<bool(pid_t, SenderAddress)>;

  explicit EncoderSenderFilter(OwnershipCheck ownedBy = SocketOwnedByProcessTree)
      : ownedBy_(std::move(ownedBy)) {}

  Verdict Classify(SenderAddress from, EncoderIdentity encoder, common::TimePoint now);

 private:
  // A stranger rotating its source port costs one /proc lookup each; after a lookup that finds a
  // stranger, further unknown senders are dropped unchecked for this long.
  static constexpr std::chrono::milliseconds kForeignLookupPause{20};
  static constexpr std::size_t kRememberedStrangers = 16;

  struct Stranger {
    SenderAddress address;
    std::uint32_t generation = 0;
    bool used = false;
  };

  bool KnownStranger(SenderAddress from, std::uint32_t generation) const;
  void RememberStranger(SenderAddress from, std::uint32_t generation);

  OwnershipCheck ownedBy_;
  bool hasCurrent_ = false;
  SenderAddress current_;
  pid_t currentPid_ = 0;
  // The encoder generation under which current_ was last confirmed; a start makes it stale, and
  // the next datagram from current_ is checked against the new encoder once.
  std::uint32_t confirmedGeneration_ = 0;
  std::array<Stranger, kRememberedStrangers> strangers_{};
  std::size_t nextStranger_ = 0;
  common::TimePoint lookupsPausedUntil_{};
};

}  // namespace sidecar
