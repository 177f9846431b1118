#include "sidecar/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace sidecar {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "killed", "terminated", ...: the signal's description as the C library gives it, first letter lowered.
std::string signalText(int sig) {
  const char* description = ::strsignal(sig);
  std::string text = description != nullptr ? description : fmt::format("signal {}", sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// posix_spawn attributes that give the child a clean signal state.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::string lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

common::Result<std::shared_ptr<ChildProcess>> ChildProcess::Start(const std::string& executable,
                                                                  const std::vector<std::string>& args,
                                                                  bool captureStdout) {
  std::string path = lookPath(executable);
  if (path.empty()) {
    return common::Fail(fmt::format("exec: \"{}\": executable file not found in $PATH", executable));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  if (captureStdout && ::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return common::Fail(fmt::format("pipe: {}", errnoText(errno)));
  }
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureStdout) {
    posix_spawn_file_actions_adddup2(&files.actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  SpawnAttributes attributes;
  pid_t pid = 0;
  int err = ::posix_spawn(&pid, path.c_str(), &files.actions, &attributes.attr, argv.data(), environ);
  if (captureStdout) ::close(pipeFds[1]);
  if (err != 0) {
    if (captureStdout) ::close(pipeFds[0]);
    return common::Fail(fmt::format("fork/exec {}: {}", path, errnoText(err)));
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, captureStdout ? pipeFds[0] : -1));
}

ChildProcess::~ChildProcess() {
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

common::Status ChildProcess::Kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return common::Fail("os: process already finished");
  if (::kill(pid_, SIGKILL) != 0) return common::Fail(fmt::format("kill: {}", errnoText(errno)));
  return {};
}

common::Status ChildProcess::Wait() {
  // Wait without reaping, so the pid stays ours until Kill can no longer be called on it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return common::Fail(fmt::format("wait: {}", errnoText(errno)));
  }
  int status = 0;
  {
    std::lock_guard lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return common::Fail(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return common::Fail(std::move(text));
  }
  return common::Fail("exit status unknown");
}

bool ChildProcess::ReadStdout(std::string& out, std::chrono::milliseconds timeout) {
  if (stdoutFd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{stdoutFd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t n = ::read(stdoutFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace sidecar
