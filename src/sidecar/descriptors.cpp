#include "sidecar/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sidecar {

common::Status raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return common::Fail(fmt::format("open-files limit unreadable: {}", std::strerror(errno)));
  }
  if (limit.rlim_cur >= limit.rlim_max) return {};
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return common::Fail(fmt::format("open-files limit stays at {}: raising it to {} failed: {}", before,
                                    limit.rlim_max, std::strerror(errno)));
  }
  return {};
}

std::optional<std::size_t> openDescriptors() {
  const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  alignas(dirent64) char entries[32 * 1024];
  std::size_t count = 0;
  bool complete = true;
  while (true) {
    const long got = ::syscall(SYS_getdents64, listing, entries, sizeof entries);
    if (got <= 0) {
      complete = got == 0;
      break;
    }
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      at += entry->d_reclen;
      if (entry->d_name[0] != '.') ++count;
    }
  }
  ::close(listing);
  if (!complete) return std::nullopt;
  return count - 1;  // the listing's own descriptor
}

common::Status checkDescriptorReserve(std::size_t reserve) {
  rlimit limit{};
  const std::optional<std::size_t> open = openDescriptors();
  if (!open || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  if (*open + reserve <= soft) return {};
  return common::Fail(
      fmt::format("too few descriptors left: {} of {} open, {} kept for the encoder and the control API",
                  *open, soft, reserve));
}

}  // namespace sidecar
