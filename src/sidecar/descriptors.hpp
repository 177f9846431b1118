#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <optional>

#include "common/result.hpp"

// The process's open-files budget: raised to what the system allows at start, and a reserve that
// peers may not take, so the encoder, its probe and the control API always find descriptors.
namespace sidecar {

// Descriptors peer creation leaves free: an encoder start takes a pipe and its child a few more,
// the audio probe as many again, and the control API one per new client.
inline constexpr std::size_t kDescriptorReserve = 64;

// What opening both streams' sender checks holds at once: two netlink sockets and a listing.
inline constexpr std::size_t kSenderCheckDescriptors = 3;

// Raises the soft RLIMIT_NOFILE to the hard one. Fails (saying from what to what) when the
// system refuses; the process keeps the limit it had then.
common::Status raiseOpenFilesLimit();

// Calls `visit(fd)` for every descriptor that /proc/self/fd lists, but the listing's own. False
// when the listing cannot be read whole. It allocates nothing, so it may run between fork and exec.
template <typename Visit>
bool forEachOpenDescriptor(Visit visit) {
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(dirent64) char entries[8192];
  long got = 0;
  while ((got = ::syscall(SYS_getdents64, listing, entries, sizeof entries)) > 0) {
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      int fd = 0;
      const char* digit = entry->d_name;
      for (; *digit >= '0' && *digit <= '9'; ++digit) fd = fd * 10 + (*digit - '0');
      if (digit != entry->d_name && *digit == '\0' && fd != listing) visit(fd);
    }
  }
  ::close(listing);
  return got == 0;
}

// Descriptors open in this process, counted from /proc/self/fd; nullopt when that cannot be read.
std::optional<std::size_t> openDescriptors();

// Fails while fewer than `reserve` (above zero) descriptors are left under the soft limit, or none is left to
// count them with. Passes when the count cannot be made for another reason (no /proc): refusing
// every peer then would be worse than the shortage it guards.
common::Status checkDescriptorReserve(std::size_t reserve = kDescriptorReserve);

}  // namespace sidecar
