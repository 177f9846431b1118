#include "service_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace hostile {
namespace {

// How long the service may take to close its peers and encoder after SIGINT before it is killed.
constexpr std::chrono::seconds kStopGrace{10};

std::vector<std::string> MergedEnvironment(const std::vector<std::pair<std::string, std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    auto eq = text.find('=');
    if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : env) merged[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : merged) out.push_back(name + "=" + value);
  return out;
}

bool WaitExited(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || done < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

common::Result<ServiceProcess> ServiceProcess::Start(
    const std::string& binary, const std::vector<std::pair<std::string, std::string>>& env,
    const std::string& logPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> envText = MergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& entry : envText) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string argv0 = binary;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return common::Fail(fmt::format("spawn {}: {}", binary, std::strerror(rc)));
  return ServiceProcess(pid, logPath);
}

bool ServiceProcess::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void ServiceProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGINT);
  if (!WaitExited(pid_, kStopGrace)) {
    ::kill(pid_, SIGKILL);
    WaitExited(pid_, kStopGrace);
  }
  pid_ = -1;
}

common::Result<std::uint64_t> ServiceProcess::CpuTicks() const {
  std::ifstream in(fmt::format("/proc/{}/stat", pid_));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: fields are counted after the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return common::Fail("no /proc stat for the service");
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  // Fields 3.. follow the name; utime and stime are fields 14 and 15 (proc(5)).
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

std::vector<std::string> ServiceProcess::ServiceLines() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ServiceLinesOf(log);
}

std::vector<std::string> ServiceProcess::SanitizerReports() const {
  static constexpr std::string_view kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                  "runtime error: ", "WARNING: ThreadSanitizer"};
  std::ifstream in(logPath_, std::ios::binary);
  std::vector<std::string> reports;
  for (std::string line; std::getline(in, line);) {
    for (auto marker : kMarkers) {
      if (line.find(marker) != std::string::npos) reports.push_back(line);
    }
  }
  return reports;
}

std::vector<std::string> ServiceLinesOf(const std::string& log) {
  static const std::regex kPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find_first_of("\r\n", start);
    if (end == std::string::npos) break;  // a line still being written
    std::smatch match;
    std::string segment = log.substr(start, end - start);
    if (std::regex_search(segment, match, kPrefix)) lines.push_back(match.suffix());
    start = end + 1;
  }
  return lines;
}

}  // namespace hostile

namespace hostile {

common::Status RunToCompletion(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return common::Fail(fmt::format("spawn {}: {}", argv[0], std::strerror(rc)));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return common::Fail(fmt::format("wait for {}", argv[0]));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return common::Fail(fmt::format("{} failed", argv[0]));
  return {};
}

}  // namespace hostile
