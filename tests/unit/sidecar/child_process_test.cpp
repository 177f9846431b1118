#include "sidecar/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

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

TEST(ChildProcess, MissingExecutablesAreStartErrors) {
  auto bare = ChildProcess::Start("no-such-encoder-xyz", {});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Text(), "exec: \"no-such-encoder-xyz\": executable file not found in $PATH");
  auto path = ChildProcess::Start("/nonexistent/ffmpeg", {});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().Text(), "fork/exec /nonexistent/ffmpeg: no such file or directory");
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
