#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace hostile {

// The built service as a child process: its standard error (and its encoder's, which inherits it)
// goes to a log file the test reads. Stopped by pid with SIGINT, then SIGKILL.
class ServiceProcess {
 public:
  // `env` entries replace or add to the test's own environment.
  static common::Result<ServiceProcess> Start(const std::string& binary,
                                              const std::vector<std::pair<std::string, std::string>>& env,
                                              const std::string& logPath);
  ServiceProcess(ServiceProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), logPath_(other.logPath_) {}
  ServiceProcess& operator=(ServiceProcess&&) = delete;
  ServiceProcess(const ServiceProcess&) = delete;
  ~ServiceProcess() { Stop(); }

  pid_t Pid() const { return pid_; }
  bool Running() const;
  void Stop();

  // user + system CPU of the whole process so far, in clock ticks (from /proc/<pid>/stat).
  common::Result<std::uint64_t> CpuTicks() const;
  // The service's own log lines with their date prefix removed; encoder output is left out.
  std::vector<std::string> ServiceLines() const;
  // Lines of the raw log where a sanitizer reported a fault (the ASan pass runs this test too).
  std::vector<std::string> SanitizerReports() const;

 private:
  ServiceProcess(pid_t pid, std::string logPath) : pid_(pid), logPath_(std::move(logPath)) {}
  pid_t pid_ = -1;
  std::string logPath_;
};

// Splits a log into the service's lines. ffmpeg shares the stream and ends its progress lines with
// "\r" only, so a service line can start in the middle of a raw line: each "\r"- or "\n"-separated
// segment is searched for the "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> ServiceLinesOf(const std::string& log);

}  // namespace hostile

namespace hostile {

// Runs a program found on PATH to completion, its output discarded; fails unless it exits 0.
common::Status RunToCompletion(const std::vector<std::string>& argv);

}  // namespace hostile
