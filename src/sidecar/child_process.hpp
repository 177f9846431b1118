#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.hpp"
#include "common/result.hpp"

namespace sidecar {

// A started child process. Kill and Wait may race from different threads: the child is reaped
// only under the lock, after Kill can no longer reach it, so a kill never hits a recycled pid.
class ChildProcess {
 public:
  // Starts `executable` (a bare name is looked up in PATH) with argv = {executable, args...}.
  // stdin and stdout go to /dev/null unless `captureStdout`; stderr is shared; the child holds no
  // other descriptor of the service. The child starts with an empty signal mask and default
  // dispositions, whatever the service blocks or ignores, and is killed when the service ends.
  // Exec failures are start errors. An argument with a NUL byte is refused.
  static common::Result<std::shared_ptr<ChildProcess>> Start(const std::string& executable,
                                                             const std::vector<std::string>& args,
                                                             bool captureStdout = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // SIGKILL, without waiting. Fails when the child has already been reaped.
  common::Status Kill();
  // Blocks until the child ends; none for exit status 0, else "exit status N" or "signal: killed".
  common::Status Wait();
  // After Wait: true when the child died of a Kill of ours, not of its own exit or another signal.
  bool EndedByKill() const;
  // Reads the captured stdout until EOF or `timeout`; false on timeout.
  bool ReadStdout(std::string& out, std::chrono::milliseconds timeout);

 private:
  ChildProcess(pid_t pid, int stdoutFd) : pid_(pid), stdoutFd_(stdoutFd) {}

  const pid_t pid_;
  int stdoutFd_;
  mutable common::Mutex mu_;
  bool reaped_ GUARDED_BY(mu_) = false;
  bool killSent_ GUARDED_BY(mu_) = false;
  bool endedByKill_ GUARDED_BY(mu_) = false;
};

// Marks every open descriptor from `first` up close-on-exec, found by listing /proc/self/fd: the
// way to do it where close_range(CLOSE_RANGE_CLOEXEC) is refused (Linux before 5.11). Safe
// between fork and exec: it allocates nothing. False when the listing cannot be read whole.
bool markCloseOnExecByListing(int first);

// Where a bare executable name resolves on PATH ("" when it does not). A name with a slash is
// returned unchanged.
std::string lookPath(const std::string& name);

}  // namespace sidecar
