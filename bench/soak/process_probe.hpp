#pragma once

#include <sys/types.h>

#include <cstdint>

#include "common/result.hpp"

namespace soak {

// What a leak shows first in a long-running service: memory, descriptors and threads.
struct ProcessFootprint {
  std::uint64_t rssBytes = 0;
  int openFds = 0;
  int threads = 0;
};

// Reads /proc/<pid>/status (VmRSS, Threads) and counts /proc/<pid>/fd.
common::Result<ProcessFootprint> ProbeProcess(pid_t pid);

}  // namespace soak
