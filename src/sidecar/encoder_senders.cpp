/*
 * Decides whether a datagram comes from the service's encoder by finding out which process holds
 * the sending socket. The lookup turns address and port into socket inodes from the kernel's UDP
 * tables, then searches the open descriptors of the encoder's process and its descendants for one
 * of them. That is slow, so the filter remembers the current sender and recent strangers per
 * encoder generation and judges their further datagrams without it. Its state has no lock, so
 * calls on one filter must not overlap.
 */
#include "sidecar/encoder_senders.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sidecar {
namespace {

// An encoder started through a wrapper is its child or grandchild; a cap keeps a fork bomb cheap.
constexpr int kProcessTreeDepth = 3;
// Caps each generation, not the whole tree: with depth 3, at most 1 + 64 + 64 = 129 processes are
// searched.
constexpr std::size_t kProcessTreeSize = 64;

std::optional<std::uint64_t> parseHex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel prints a socket's address as the raw 32-bit words in host order ("%08X").
std::optional<std::uint32_t> ipv4Of(std::string_view hex) {
  if (hex.size() == 8) {
    auto raw = parseHex(hex);
    if (!raw) return std::nullopt;
    return ntohl(static_cast<std::uint32_t>(*raw));
  }
  if (hex.size() != 32) return std::nullopt;
  if (hex.substr(0, 24) == "000000000000000000000000") return ipv4Of(hex.substr(24));  // "::" and "::a.b.c.d"
  if (hex.substr(0, 24) == "0000000000000000FFFF0000") return ipv4Of(hex.substr(24));  // ::ffff:a.b.c.d
  return std::nullopt;
}

// Inodes of the UDP sockets in a /proc/net/udp{,6} table that `sender` can have come from: bound
// to its port, on its address or the wildcard.
void socketInodesFor(const char* table, SenderAddress sender, std::vector<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    auto port = parseHex(std::string_view(local).substr(colon + 1));
    auto ip = ipv4Of(std::string_view(local).substr(0, colon));
    if (!port || !ip || *port != sender.port) continue;
    // A socket bound to the wildcard shows no address of its own, so the port alone decides. The
    // text has the form readlink gives for a socket descriptor, such as socket:[12345].
    if (*ip == sender.ip || *ip == INADDR_ANY) inodes.push_back("socket:[" + inode + "]");
  }
}

bool holdsAnyOf(pid_t pid, const std::vector<std::string>& links) {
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
    // readlink adds no terminator and cuts long targets silently, so a full buffer may hold a
    // partial name and is skipped.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    for (const auto& wanted : links) found = found || link == wanted;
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

}  // namespace

bool SocketOwnedByProcessTree(pid_t pid, SenderAddress sender) {
  if (pid <= 0) return false;
  std::vector<std::string> inodes;
  socketInodesFor("/proc/net/udp", sender, inodes);
  socketInodesFor("/proc/net/udp6", sender, inodes);
  if (inodes.empty()) return false;
  std::vector<pid_t> generation{pid};
  for (int depth = 0; depth < kProcessTreeDepth && !generation.empty(); ++depth) {
    std::vector<pid_t> next;
    for (pid_t p : generation) {
      if (holdsAnyOf(p, inodes)) return true;
      appendChildren(p, next);
    }
    generation = std::move(next);
  }
  return false;
}

EncoderSenderFilter::Verdict EncoderSenderFilter::Classify(SenderAddress from, EncoderIdentity encoder,
                                                           common::TimePoint now) {
  bool isCurrent = hasCurrent_ && from == current_;
  if (isCurrent && confirmedGeneration_ == encoder.generation) return Verdict::kCurrent;
  // The current sender skips both checks, so after a restart it is looked up even during a pause.
  if (!isCurrent && (KnownStranger(from, encoder.generation) || now < lookupsPausedUntil_))
    return Verdict::kForeign;
  if (ownedBy_(encoder.pid, from)) {
    // The same address under another pid means the successor got its predecessor's port, which
    // still makes it a new encoder.
    bool sameEncoder = isCurrent && currentPid_ == encoder.pid;
    // The replaced sender's late datagrams are dropped without a lookup each.
    if (hasCurrent_ && !isCurrent) RememberStranger(current_, encoder.generation);
    hasCurrent_ = true;
    current_ = from;
    currentPid_ = encoder.pid;
    confirmedGeneration_ = encoder.generation;
    return sameEncoder ? Verdict::kCurrent : Verdict::kNewEncoder;
  }
  if (isCurrent) {
    // The encoder being replaced, still sending until its successor does.
    confirmedGeneration_ = encoder.generation;
    return Verdict::kCurrent;
  }
  RememberStranger(from, encoder.generation);
  // After a failed lookup at 0 ms, an unknown sender at 5 ms is dropped but not remembered, so a
  // new encoder caught in the pause can still be looked up from 20 ms on.
  lookupsPausedUntil_ = now + kForeignLookupPause;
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
