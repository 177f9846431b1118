#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace fanout {

// A child process the bench started, with its own CPU set; stopped (SIGTERM, then SIGKILL) by pid
// when the object goes.
class ChildProcess {
 public:
  // `cpus` empty: no pinning. `extraEnv` entries are "NAME=value". Output goes to `logPath`.
  static common::Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                            const std::vector<std::string>& extraEnv,
                                            const std::vector<int>& cpus, const std::string& logPath);
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess() { Stop(); }

  pid_t Pid() const { return pid_; }
  bool Running() const;
  // Waits for the child to exit and returns its exit status (-1 when killed by a signal).
  int Wait();
  void Stop();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

struct ProcessSample {
  std::chrono::nanoseconds cpu{};  // user + system of the whole process, in clock ticks
  // The CPU time of the threads alive now, in nanoseconds (schedstat): fine enough for short
  // windows in which no thread ends.
  std::chrono::nanoseconds threadsCpu{};
  std::uint64_t rssBytes = 0;
};

common::Result<ProcessSample> SampleProcess(pid_t pid);

// The full path of an executable found on PATH, for execve.
common::Result<std::string> FindOnPath(const std::string& name);

}  // namespace fanout
