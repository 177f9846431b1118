/*
 * Lifts the soft open-files limit to the hard one, and compares a fresh count of open descriptors
 * with the soft limit in force. Nothing is cached or set aside, so a passing check is a snapshot
 * that another thread's opens can outdate.
 */
#include "sidecar/descriptors.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace sidecar {

common::Status raiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return common::Fail(fmt::format("open-files limit unreadable: {}", std::strerror(errno)));
  }
  // RLIM_INFINITY is the largest rlim_t, so an unlimited soft limit also returns here.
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
  std::size_t count = 0;
  if (!forEachOpenDescriptor([&count](int) { ++count; })) return std::nullopt;
  return count;
}

common::Status checkDescriptorReserve(std::size_t reserve) {
  if (reserve == 0) return {};
  rlimit limit{};
  const std::optional<std::size_t> open = openDescriptors();
  // errno still holds the listing's failure here; another call in between could overwrite it.
  if (!open && (errno == EMFILE || errno == ENFILE)) {
    return common::Fail("too few descriptors left: not even one to count them with");
  }
  if (!open || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return {};
  const auto soft = static_cast<std::size_t>(limit.rlim_cur);
  // With a soft limit of 1024 and a reserve of 64, 960 open passes and 961 fails.
  if (*open + reserve <= soft) return {};
  return common::Fail(
      fmt::format("too few descriptors left: {} of {} open, {} kept for the encoder and the control API",
                  *open, soft, reserve));
}

}  // namespace sidecar
