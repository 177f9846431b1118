#include "process_probe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace soak {

common::Result<ProcessFootprint> ProbeProcess(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  ProcessFootprint footprint;
  std::ifstream status(proc + "/status");
  if (!status) return common::Fail("no " + proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) {
      footprint.rssBytes = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;  // the kernel writes kB
    } else if (line.starts_with("Threads:")) {
      footprint.threads = std::atoi(line.c_str() + 8);
    }
  }
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++footprint.openFds;
  }
  if (error) return common::Fail("list " + proc + "/fd: " + error.message());
  return footprint;
}

}  // namespace soak
