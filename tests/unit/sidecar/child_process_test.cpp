#include "sidecar/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <thread>

namespace sidecar {
namespace {

std::string waitText(ChildProcess& child) { return common::OutcomeText(child.Wait()); }

TEST(ChildProcess, ExitIsDescribedLikeTheWatcherPrintsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {{"-c", "exit 0"}, "<nil>"},
      {{"-c", "exit 3"}, "exit status 3"},
      {{"-c", "kill -TERM $$"}, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start("sh", c.args);
    ASSERT_TRUE(child) << child.error().Text();
    EXPECT_EQ(waitText(**child), c.text);
  }
}

TEST(ChildProcess, KillEndsTheChildAndFailsOnceReaped) {
  auto child = ChildProcess::Start("sleep", {"30"});
  ASSERT_TRUE(child);
  EXPECT_TRUE((*child)->Kill());
  EXPECT_EQ(waitText(**child), "signal: killed");
  EXPECT_FALSE((*child)->Kill());  // reaped: the pid may already belong to someone else
}

// The encoder's exit counter tells a replacement apart from a failure by this.
TEST(ChildProcess, OnlyADeathByOurKillCountsAsKilled) {
  auto killed = ChildProcess::Start("sleep", {"30"});
  ASSERT_TRUE(killed);
  ASSERT_TRUE((*killed)->Kill());
  (void)(*killed)->Wait();
  EXPECT_TRUE((*killed)->EndedByKill());

  // Exited on its own before the kill came: a zombie still accepts the signal.
  auto failed = ChildProcess::Start("sh", {"-c", "exit 3"});
  ASSERT_TRUE(failed);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>((*failed)->Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE((*failed)->Kill());
  EXPECT_EQ(waitText(**failed), "exit status 3");
  EXPECT_FALSE((*failed)->EndedByKill());

  // Killed by someone else.
  auto foreign = ChildProcess::Start("sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(waitText(**foreign), "signal: killed");
  EXPECT_FALSE((*foreign)->EndedByKill());
}

TEST(ChildProcess, StartErrorsNameWhatFailed) {
  struct Case {
    std::string executable;
    std::vector<std::string> args;
    std::string text;
  };
  const Case cases[] = {
      {"no-such-encoder-xyz", {}, "exec: \"no-such-encoder-xyz\": executable file not found in $PATH"},
      {"/nonexistent/ffmpeg", {}, "fork/exec /nonexistent/ffmpeg: no such file or directory"},
      {"/dev/null", {}, "fork/exec /dev/null: permission denied"},  // exec itself fails, in the child
      {"/bin/sh", {"-c", std::string("echo a\0b", 8)}, "fork/exec /bin/sh: argument contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::Start(c.executable, c.args);
    ASSERT_FALSE(child) << c.executable;
    EXPECT_EQ(child.error().Text(), c.text);
  }
}

std::map<int, std::string> descriptorsOf(pid_t pid) {
  std::map<int, std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec) found[std::stoi(entry.path().filename().string())] = target;
  }
  return found;
}

TEST(ChildProcess, ChildHoldsOnlyItsStandardStreams) {
  // Descriptors a careless part of the service might leave inheritable.
  int file = ::open("/dev/null", O_RDONLY);
  int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(socket, 0);
  auto child = ChildProcess::Start("sleep", {"30"});
  ::close(file);
  ::close(socket);
  ASSERT_TRUE(child) << child.error().Text();
  const std::map<int, std::string> expected = {
      {0, "/dev/null"}, {1, "/dev/null"}, {2, descriptorsOf(::getpid()).at(2)}};
  // The dynamic loader opens and closes libraries right after exec; a leaked descriptor stays.
  std::map<int, std::string> seen;
  for (int i = 0; i < 100 && seen != expected; ++i) {
    seen = descriptorsOf((*child)->Pid());
    if (seen != expected) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(seen, expected);
  (void)(*child)->Kill();
  (void)(*child)->Wait();
}

// The path for kernels that refuse close_range(CLOSE_RANGE_CLOEXEC), run in a forked child so the
// test process keeps its own descriptors as they are.
TEST(ChildProcess, ListingMarksEveryDescriptorFromTheFirstCloseOnExec) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) ::_exit(2);
    const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int high = ::fcntl(socket, F_DUPFD, 700);
    if (socket < 0 || high < 0 || !markCloseOnExecByListing(3)) ::_exit(3);
    for (int fd : {pipeFds[0], pipeFds[1], socket, high}) {
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ::_exit(4);
    }
    for (int fd : {0, 1, 2}) {
      if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0) ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChildProcess, ChildOutlivesTheThreadThatStartedIt) {
  // Request threads end while their encoder runs on; its parent-death signal must not fire then.
  std::shared_ptr<ChildProcess> child;
  std::thread([&] {
    auto started = ChildProcess::Start("sh", {"-c", "sleep 1"});
    if (started) child = *started;
  }).join();
  ASSERT_TRUE(child);
  EXPECT_EQ(waitText(*child), "<nil>");
}

TEST(ChildProcess, ChildDoesNotInheritBlockedOrIgnoredSignals) {
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  auto oldPipe = ::signal(SIGINT, SIG_IGN);
  auto child = ChildProcess::Start("sh", {"-c", "kill -TERM $$; sleep 5"});
  auto child2 = ChildProcess::Start("sh", {"-c", "kill -INT $$; sleep 5"});
  ::signal(SIGINT, oldPipe);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child2);
  EXPECT_EQ(waitText(**child), "signal: terminated");
  EXPECT_EQ(waitText(**child2), "signal: interrupt");
}

TEST(ChildProcess, CapturesStdoutWithATimeout) {
  auto child = ChildProcess::Start("sh", {"-c", "echo hello"}, true);
  ASSERT_TRUE(child);
  std::string out;
  EXPECT_TRUE((*child)->ReadStdout(out, std::chrono::seconds(5)));
  EXPECT_EQ(out, "hello\n");
  EXPECT_EQ(waitText(**child), "<nil>");

  auto silent = ChildProcess::Start("sleep", {"5"}, true);
  ASSERT_TRUE(silent);
  std::string none;
  EXPECT_FALSE((*silent)->ReadStdout(none, std::chrono::milliseconds(50)));
  (void)(*silent)->Kill();
  (void)(*silent)->Wait();
}

}  // namespace
}  // namespace sidecar
