#include "sidecar/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>

#include "sidecar/descriptors.hpp"

extern char** environ;

namespace sidecar {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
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

// Children are forked from this one thread, which lives as long as the process: the kernel sends
// a child's parent-death signal when the thread that forked it ends, and the threads that ask for
// a child (HTTP connections) come and go. All signals stay blocked here, so no handler of the
// service can run in a child before exec.
class SpawnerThread {
 public:
  static SpawnerThread& Instance() {
    static SpawnerThread* instance = new SpawnerThread;  // never destroyed: exit ends the thread
    return *instance;
  }

  // Runs `job` on the spawner thread and returns once it has run.
  void Run(std::function<void()> job) {
    std::packaged_task<void()> task(std::move(job));
    std::future<void> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.wait();
  }

 private:
  SpawnerThread() {
    std::thread([this] { Serve(); }).detach();
  }

  [[noreturn]] void Serve() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    while (true) {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      std::packaged_task<void()> task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
};

// Everything the child needs, made before the fork: between fork and exec only async-signal-safe
// calls run, and nothing there allocates.
struct ExecPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  int stdoutFd;   // the child's standard output; -1 for the null device
  int errorPipe;  // write end, close-on-exec: carries errno back when the child fails before exec
  pid_t service;  // the child's expected parent
};

[[noreturn]] void failChild(const ExecPlan& plan, int err) {
  while (::write(plan.errorPipe, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Puts `fd` at `target`, inheritable across exec.
bool placeAt(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

void resetSignalDispositions() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  // SIGKILL, SIGSTOP and the C library's own signals refuse; they need no reset.
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &defaults, nullptr);
}

[[noreturn]] void execChild(const ExecPlan& plan) {
  // The child must not outlive the service, however the service ends.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(plan, errno);
  // The service died before the line above: the signal will never come.
  if (::getppid() != plan.service) ::_exit(127);
  resetSignalDispositions();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) failChild(plan, errno);
  if (!placeAt(null, 0) || !placeAt(plan.stdoutFd >= 0 ? plan.stdoutFd : null, 1)) failChild(plan, errno);
  // Everything else the service holds goes at exec; the error pipe only then, when exec worked.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0 && !markCloseOnExecByListing(3)) failChild(plan, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  failChild(plan, errno);
}

// Forks and execs on the calling thread. Gives the child's pid, or the errno of the fork or of
// the child's failure before exec (then the child is reaped).
common::Result<pid_t> forkExec(ExecPlan plan, const std::string& path) {
  auto failure = [&](int err) { return common::Fail(fmt::format("fork/exec {}: {}", path, errnoText(err))); };
  int errorPipe[2] = {-1, -1};
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) return failure(errno);
  plan.errorPipe = errorPipe[1];
  pid_t pid = ::fork();
  if (pid == 0) execChild(plan);
  int forkErr = errno;
  ::close(errorPipe[1]);
  if (pid < 0) {
    ::close(errorPipe[0]);
    return failure(forkErr);
  }
  int childErr = 0;
  ssize_t got = 0;
  while ((got = ::read(errorPipe[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(errorPipe[0]);
  if (got == 0) return pid;  // the pipe closed at exec
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return failure(got == sizeof childErr ? childErr : EIO);
}

}  // namespace

bool markCloseOnExecByListing(int first) {
  return forEachOpenDescriptor([first](int fd) {
    if (fd < first) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });
}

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
  // Passed on, a NUL byte would silently cut the argument short.
  if (std::ranges::any_of(args, [](const std::string& a) { return a.contains('\0'); })) {
    return common::Fail(fmt::format("fork/exec {}: argument contains a NUL byte", path));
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
  ExecPlan plan{path.c_str(), argv.data(), environ, pipeFds[1], -1, ::getpid()};
  common::Result<pid_t> pid;
  SpawnerThread::Instance().Run([&] { pid = forkExec(plan, path); });
  if (captureStdout) ::close(pipeFds[1]);
  if (!pid) {
    if (captureStdout) ::close(pipeFds[0]);
    return common::Fail(pid.error());
  }
  return std::shared_ptr<ChildProcess>(new ChildProcess(*pid, pipeFds[0]));
}

ChildProcess::~ChildProcess() {
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

common::Status ChildProcess::Kill() {
  common::MutexLock lock(mu_);
  if (reaped_) return common::Fail("os: process already finished");
  if (::kill(pid_, SIGKILL) != 0) return common::Fail(fmt::format("kill: {}", errnoText(errno)));
  killSent_ = true;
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
    common::MutexLock lock(mu_);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    // A child that had already exited on its own when the kill came still reports its own end.
    endedByKill_ = killSent_ && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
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

bool ChildProcess::EndedByKill() const {
  common::MutexLock lock(mu_);
  return endedByKill_;
}

bool ChildProcess::ReadStdout(std::string& out, std::chrono::milliseconds timeout) {
  if (stdoutFd_ < 0) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (true) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
