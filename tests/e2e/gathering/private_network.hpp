#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace e2e {

// Moves this process into a network namespace of its own (only "lo", brought up), so that the
// test's multicast and NAT rules never touch the machine's real interfaces. Call it first thing in
// main(), before any thread exists: threads made later inherit the namespace. False when the
// process may not create one (not root); the tests then skip.
bool EnterPrivateNetwork();
// True when this process sees no interface but "lo".
bool InPrivateNetwork();

// Runs a command to its end; its exit status, or -1 when it could not be started.
int Run(const std::vector<std::string>& argv);

// A child process that is stopped (SIGTERM, then waited for) when the object goes away.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace e2e
