#include "sidecar/encoder_senders.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace sidecar {
namespace {

// An encoder started through a wrapper is its child or grandchild; a cap keeps a fork bomb cheap.
constexpr int kProcessTreeDepth = 3;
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

bool treeHoldsSocket(pid_t pid, std::uint64_t inode) {
  const std::string link = fmt::format("socket:[{}]", inode);
  std::vector<pid_t> generation{pid};
  for (int depth = 0; depth < kProcessTreeDepth && !generation.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : generation) {
      if (holdsSocket(p, link)) return true;
      appendChildren(p, next);
    }
    generation = std::move(next);
  }
  return false;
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
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return common::Fail(fmt::format("netlink sock_diag socket: {}", errnoText(errno)));
  std::unique_ptr<SenderCheck> check(new SenderCheck(fd, ingestPort));
  // The ingest socket itself must be found, and among this process's descriptors.
  auto inode = check->SocketInode({INADDR_LOOPBACK, ingestPort});
  if (!inode) return common::FailWrapped("sock_diag lookup of the ingest socket", inode.error());
  if (!treeHoldsSocket(::getpid(), *inode))
    return common::Fail("/proc/self/fd does not list the ingest socket");
  return check;
}

SenderCheck::~SenderCheck() { ::close(fd_); }

bool SenderCheck::OwnedByProcessTree(pid_t pid, SenderAddress sender) {
  if (pid <= 0) return false;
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

bool EncoderSenderFilter::OwnedByEncoder(SenderAddress from, EncoderIdentity encoder, bool isCurrent) {
  // Unverifiable: the first sender of this generation other than the one it replaces.
  if (!ownedBy_) return !isCurrent && !(hasCurrent_ && confirmedGeneration_ == encoder.generation);
  return ownedBy_(encoder.pid, from);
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
  if (!isCurrent && (KnownStranger(from, encoder.generation) || now < checksPausedUntil_))
    return Verdict::kForeign;
  const common::TimePoint checkStart = clock_();
  if (OwnedByEncoder(from, encoder, isCurrent)) {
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
  if (isCurrent) {
    predecessorChecked_ = true;
    predecessorOf_ = encoder.generation;
    return Verdict::kCurrent;
  }
  RememberStranger(from, encoder.generation);
  // From the datagram's arrival, past the check's own end.
  if (ownedBy_) checksPausedUntil_ = now + (kCheckCostFactor + 1) * (clock_() - checkStart);
  return Verdict::kForeign;
}

bool EncoderSenderFilter::KnownStranger(SenderAddress from, std::uint32_t generation) const {
  for (const auto& s : strangers_) {
    if (s.used && s.address == from && s.generation == generation) return true;
  }
  return false;
}

void EncoderSenderFilter::RememberStranger(SenderAddress from, std::uint32_t generation) {
  strangers_[nextStranger_] = Stranger{from, generation, true};
  nextStranger_ = (nextStranger_ + 1) % strangers_.size();
}

}  // namespace sidecar
