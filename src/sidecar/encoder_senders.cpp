#include "sidecar/encoder_senders.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace sidecar {
namespace {

// An encoder started through a wrapper is its child or grandchild; a cap keeps a fork bomb cheap.
constexpr int kProcessTreeDepth = 3;
// Caps each generation, not the whole tree: with depth 3, at most 1 + 64 + 64 = 129 processes are
// searched.
constexpr std::size_t kProcessTreeSize = 64;

bool holdsSocket(pid_t pid, const std::string& link) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  char target[64];
  while (!found) {
    dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    std::string path = dir + "/" + entry->d_name;
    ssize_t n = ::readlink(path.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    found = std::string_view(target, static_cast<std::size_t>(n)) == link;
  }
  ::closedir(fds);
  return found;
}

// The kernel lists children under the thread that created them, so every thread of the process is
// read.
void appendChildren(pid_t pid, std::vector<pid_t>& out) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream children(tasks + "/" + entry->d_name + "/children");
    pid_t child = 0;
    while (children >> child && out.size() < kProcessTreeSize) out.push_back(child);
  }
  ::closedir(dir);
}

// Calls `visit` on each process of the tree of `pid` until it returns false; false then.
template <typename Visit>
bool forEachInTree(pid_t pid, Visit visit) {
  std::vector<pid_t> generation{pid};
  for (int depth = 0; depth < kProcessTreeDepth && !generation.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : generation) {
      if (!visit(p)) return false;
      appendChildren(p, next);
    }
    generation = std::move(next);
  }
  return true;
}

bool treeHoldsSocket(pid_t pid, std::uint64_t inode) {
  const std::string link = fmt::format("socket:[{}]", inode);
  return !forEachInTree(pid, [&](pid_t p) { return !holdsSocket(p, link); });
}

// Through syscall(): the C library may lack the wrappers (and glibc 2.36 declares them without
// C linkage for C++).
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }
int duplicateFrom(int pidfd, int target) {
  return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, target, 0u));
}

// The encoder's own sockets are a handful; a tree that holds more is listed this far.
constexpr std::size_t kListedSockets = 64;

// What a UDP socket bound to `addr` receives from IPv4 senders, if anything: a dual-stack IPv6
// socket on the wildcard or on a mapped IPv4 address does, an IPv6-only one does not.
std::optional<BoundAddress> ipv4Binding(int fd, const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return BoundAddress{ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
  }
  if (addr.ss_family != AF_INET6) return std::nullopt;
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
  const std::uint16_t port = ntohs(in6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    std::uint32_t ip = 0;
    std::memcpy(&ip, in6.sin6_addr.s6_addr + 12, sizeof ip);
    return BoundAddress{ntohl(ip), port};
  }
  int v6only = 1;
  socklen_t len = sizeof v6only;
  if (!IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr) ||
      ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len) != 0 || v6only != 0) {
    return std::nullopt;
  }
  return BoundAddress{0, port};
}

// Descriptor `target` of the process behind `pidfd`, duplicated here for a moment: the address it
// is bound to when it is a bound UDP socket. The error is pidfd_getfd's errno.
std::expected<std::optional<BoundAddress>, int> boundUdpAddress(int pidfd, int target) {
  int fd = duplicateFrom(pidfd, target);
  if (fd < 0) return std::unexpected(errno);
  std::optional<BoundAddress> bound;
  int protocol = 0;
  socklen_t len = sizeof protocol;
  sockaddr_storage addr{};
  socklen_t addrLen = sizeof addr;
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == IPPROTO_UDP &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0) {
    bound = ipv4Binding(fd, addr);
    if (bound && bound->port == 0) bound.reset();  // not bound yet
  }
  ::close(fd);
  return bound;
}

// Appends what process `pid`'s UDP sockets are bound to. A process gone meanwhile holds none;
// false where it refuses its descriptors.
bool appendBoundSockets(pid_t pid, std::vector<BoundAddress>& out) {
  // Opened first: should the pid be reused while its descriptors are listed, the duplicates are
  // still asked of the process it named, which then holds none.
  int pidfd = openPidfd(pid);
  if (pidfd < 0) return errno == ESRCH;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  bool answered = fds != nullptr || errno == ENOENT;
  char target[64];
  while (fds != nullptr && out.size() < kListedSockets) {
    dirent* entry = ::readdir(fds);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
    // Only sockets are duplicated: closing a duplicate of some files has effects (a flush).
    if (n <= 0 || !std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:[")) continue;
    auto bound = boundUdpAddress(pidfd, std::atoi(entry->d_name));
    if (!bound && bound.error() == EBADF) continue;  // closed since, or the process is exiting
    if (!bound) {
      answered = bound.error() == ESRCH;
      break;
    }
    if (*bound && std::find(out.begin(), out.end(), **bound) == out.end()) out.push_back(**bound);
  }
  if (fds != nullptr) ::closedir(fds);
  ::close(pidfd);
  return answered;
}

// Whether this process may list its descendants' sockets: it can duplicate a descriptor of its
// own, and no ptrace policy refuses it its children.
common::Status probeListing() {
  std::ifstream yama("/proc/sys/kernel/yama/ptrace_scope");
  int scope = 0;
  if (yama >> scope && scope >= 2) return common::Fail(fmt::format("kernel.yama.ptrace_scope is {}", scope));
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::string text = fmt::format("probe socket: {}", std::strerror(errno));
    if (sock >= 0) ::close(sock);
    return common::Fail(text);
  }
  const BoundAddress expected{INADDR_LOOPBACK, ntohs(addr.sin_port)};
  int pidfd = openPidfd(::getpid());
  common::Status status;
  if (pidfd < 0) {
    status = common::Fail(fmt::format("pidfd_open: {}", std::strerror(errno)));
  } else if (auto bound = boundUdpAddress(pidfd, sock); !bound) {
    status = common::Fail(fmt::format("pidfd_getfd: {}", std::strerror(bound.error())));
  } else if (*bound != expected) {
    status = common::Fail("a duplicated socket does not tell its address");
  }
  if (pidfd >= 0) ::close(pidfd);
  ::close(sock);
  return status;
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

EncoderIdentity EncoderIdentityCell::BeginHandover() {
  std::uint64_t word = word_.load(std::memory_order_acquire);
  while (true) {
    EncoderIdentity seen = EncoderIdentity::Unpack(word);
    if (seen.pid == 0) return seen;  // nothing running: nothing to hand over
    EncoderIdentity next{0, seen.generation + 1, true};
    if (word_.compare_exchange_weak(word, next.Pack(), std::memory_order_acq_rel)) return next;
  }
}

EncoderIdentity EncoderIdentityCell::Start(pid_t pid) {
  std::uint64_t word = word_.load(std::memory_order_acquire);
  while (true) {
    EncoderIdentity seen = EncoderIdentity::Unpack(word);
    // A handover already moved the generation on; anything else is a new one.
    EncoderIdentity next = seen.pid == 0 && seen.handover
                               ? EncoderIdentity{pid, seen.generation, true}
                               : EncoderIdentity{pid, seen.generation + 1, !seen.Ended()};
    if (word_.compare_exchange_weak(word, next.Pack(), std::memory_order_acq_rel)) return next;
  }
}

void EncoderIdentityCell::End(EncoderIdentity who) {
  std::uint64_t expected = who.Pack();
  (void)word_.compare_exchange_strong(expected, EncoderIdentity{0, who.generation, false}.Pack(),
                                      std::memory_order_acq_rel);
}

common::Result<std::unique_ptr<SenderCheck>> SenderCheck::Open(std::uint16_t ingestPort) {
  common::Status listing = probeListing();
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) {
    if (!listing) {
      return common::Fail(fmt::format("netlink sock_diag socket: {}; socket listing: {}", errnoText(errno),
                                      listing.error().Text()));
    }
    return std::unique_ptr<SenderCheck>(new SenderCheck(-1, ingestPort, std::move(listing)));
  }
  std::unique_ptr<SenderCheck> check(new SenderCheck(fd, ingestPort, std::move(listing)));
  // The ingest socket itself must be found, and among this process's descriptors.
  auto inode = check->SocketInode({INADDR_LOOPBACK, ingestPort});
  common::Status lookup;
  if (!inode) {
    lookup = common::FailWrapped("sock_diag lookup of the ingest socket", inode.error());
  } else if (!treeHoldsSocket(::getpid(), *inode)) {
    lookup = common::Fail("/proc/self/fd does not list the ingest socket");
  }
  if (lookup) return check;
  if (!check->listing_) {
    return common::Fail(
        fmt::format("{}; socket listing: {}", lookup.error().Text(), check->listing_.error().Text()));
  }
  return std::unique_ptr<SenderCheck>(new SenderCheck(-1, ingestPort, {}));
}

SenderCheck::~SenderCheck() {
  if (fd_ >= 0) ::close(fd_);
}

bool SenderCheck::ListSockets(pid_t pid, std::vector<BoundAddress>& out) const {
  out.clear();
  if (!listing_ || pid <= 0) return false;
  return forEachInTree(pid, [&](pid_t p) { return appendBoundSockets(p, out); });
}

bool SenderCheck::OwnedByProcessTree(pid_t pid, SenderAddress sender) {
  if (pid <= 0 || fd_ < 0) return false;
  auto inode = SocketInode(sender);
  return inode && treeHoldsSocket(pid, *inode);
}

common::Result<std::uint64_t> SenderCheck::SocketInode(SenderAddress sender) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = ++sequence_;
  request.body.sdiag_family = AF_INET;
  request.body.sdiag_protocol = IPPROTO_UDP;
  request.body.idiag_states = ~0u;
  // The kernel finds the socket that would receive a datagram from idiag_src:idiag_sport sent to
  // idiag_dst:idiag_dport: the one bound to the sender's port, on its address or the wildcard.
  request.body.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  request.body.id.idiag_sport = htons(ingestPort_);
  request.body.id.idiag_dst[0] = htonl(sender.ip);
  request.body.id.idiag_dport = htons(sender.port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return common::Fail(fmt::format("send: {}", errnoText(errno)));
  }
  // The kernel answers a single lookup within the send, so the reply is waiting: never block.
  alignas(nlmsghdr) char reply[8192];
  while (true) {
    ssize_t n = ::recv(fd_, reply, sizeof reply, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Fail(fmt::format("receive: {}", errnoText(errno)));
    auto left = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence_) continue;  // a late reply to an earlier request
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return common::Fail(errnoText(-error->error));
      }
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY)
        return static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_inode;
    }
  }
}

bool EncoderSenderFilter::CurrentHonoured(EncoderIdentity encoder) const {
  if (encoder.Ended()) return false;
  return confirmedGeneration_ == encoder.generation ||
         (encoder.handover && confirmedGeneration_ + 1 == encoder.generation);
}

void EncoderSenderFilter::Follow(EncoderIdentity encoder) {
  if (followed_.pid == encoder.pid && followed_.generation == encoder.generation) return;
  followed_ = encoder;
  listed_.clear();
  checksPausedUntil_ = {};
}

bool EncoderSenderFilter::Listed(SenderAddress from) const {
  return std::any_of(listed_.begin(), listed_.end(), [&](const BoundAddress& b) { return b.Sends(from); });
}

bool EncoderSenderFilter::Check(SenderAddress from, pid_t pid) {
  if (listSockets_ && listSockets_(pid, listed_)) return Listed(from);
  listed_.clear();
  return ownedBy_ && ownedBy_(pid, from);
}

EncoderSenderFilter::Ownership EncoderSenderFilter::OwnedByEncoder(SenderAddress from,
                                                                   EncoderIdentity encoder, bool isCurrent,
                                                                   common::TimePoint now) {
  if (!listSockets_ && !ownedBy_) {
    // Unverifiable: the first sender of this generation other than the one it replaces.
    const bool first = !isCurrent && !(hasCurrent_ && confirmedGeneration_ == encoder.generation);
    return first ? Ownership::kOwned : Ownership::kStranger;
  }
  // Neither the replaced sender nor one the last listing found waits for the pause: a stranger can
  // send from neither (unless the encoder closed that socket since, which this check then learns).
  if (!isCurrent && !Listed(from) && now < checksPausedUntil_) return Ownership::kUnchecked;
  const common::TimePoint checkStart = clock_();
  if (Check(from, encoder.pid)) return Ownership::kOwned;
  // From the datagram's arrival, past the check's own end.
  if (!isCurrent) checksPausedUntil_ = now + (kCheckCostFactor + 1) * (clock_() - checkStart);
  return Ownership::kStranger;
}

EncoderSenderFilter::Verdict EncoderSenderFilter::Classify(SenderAddress from, EncoderIdentity encoder,
                                                           common::TimePoint now) {
  if (hasCurrent_ && !CurrentHonoured(encoder)) hasCurrent_ = false;
  const bool isCurrent = hasCurrent_ && from == current_;
  if (isCurrent && confirmedGeneration_ == encoder.generation) return Verdict::kCurrent;
  const bool checkedPredecessor = predecessorChecked_ && predecessorOf_ == encoder.generation;
  // The replaced encoder, until its successor sends; it cannot be checked against a successor
  // that has not started yet.
  if (isCurrent && (encoder.pid == 0 || checkedPredecessor)) return Verdict::kCurrent;
  if (encoder.pid == 0) return Verdict::kForeign;
  Follow(encoder);
  if (!isCurrent && KnownStranger(from, encoder.generation)) return Verdict::kForeign;
  switch (OwnedByEncoder(from, encoder, isCurrent, now)) {
    case Ownership::kUnchecked:
      return Verdict::kForeign;
    case Ownership::kOwned: {
      bool sameEncoder = isCurrent && currentPid_ == encoder.pid;
      // The replaced sender's late datagrams are dropped without a check each.
      if (hasCurrent_ && !isCurrent) RememberStranger(current_, encoder.generation);
      hasCurrent_ = true;
      current_ = from;
      currentPid_ = encoder.pid;
      confirmedGeneration_ = encoder.generation;
      predecessorChecked_ = false;
      return sameEncoder ? Verdict::kCurrent : Verdict::kNewEncoder;
    }
    case Ownership::kStranger:
      break;
  }
  if (isCurrent) {
    predecessorChecked_ = true;
    predecessorOf_ = encoder.generation;
    return Verdict::kCurrent;
  }
  RememberStranger(from, encoder.generation);
  return Verdict::kForeign;
}

bool EncoderSenderFilter::KnownStranger(SenderAddress from, std::uint32_t generation) const {
  for (const auto& s : strangers_) {
    if (s.used && s.address == from && s.generation == generation) return true;
  }
  return false;
}

void EncoderSenderFilter::RememberStranger(SenderAddress from, std::uint32_t generation) {
  // The array is a ring of 16: the seventeenth entry overwrites the oldest, which costs that
  // sender another lookup if it returns.
  strangers_[nextStranger_] = Stranger{from, generation, true};
  nextStranger_ = (nextStranger_ + 1) % strangers_.size();
}

}  // namespace sidecar
