/*
 * Checks which jobs a two-thread pool accepts and refuses, using jobs that block on one shared
 * future. Each test fills the pool, releases the jobs together and polls a counter until they have
 * finished.
 */
#include "http/handler_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace http {
namespace {

// Jobs that wait until released, as a peer creation waits for gathering.
class HeldJobs {
 public:
  // The job keeps a pointer to this object, so the object must outlive the jobs it hands out.
  std::function<void()> Job() {
    return [this] {
      released_.wait();
      ++done_;
    };
  }
  void Release() { release_.set_value(); }
  int Done() const { return done_.load(); }

 private:
  std::promise<void> release_;
  // Declared after release_, which its initializer needs.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int> done_{0};
};

// Gives up after about ten seconds: 2000 sleeps of 5 ms.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return condition();
}

TEST(HandlerPool, ABoundedPoolRefusesOnlyBeyondItsThreadsAndItsWaitingRoom) {
  auto pool = HandlerPool::Start(/*max_threads=*/2, /*max_waiting=*/3);
  ASSERT_TRUE(pool) << pool.error().Text();
  HeldJobs held;
  // Two jobs occupy the threads and three fill the waiting room, so the sixth is refused.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE((*pool)->Run(held.Job())) << i;
  bool refusedRan = false;
  EXPECT_FALSE((*pool)->Run([&refusedRan] { refusedRan = true; }));
  held.Release();
  ASSERT_TRUE(WaitFor([&] { return held.Done() == 5; }));
  // Finished jobs free their places.
  std::promise<void> ran;
  EXPECT_TRUE((*pool)->Run([&ran] { ran.set_value(); }));
  ran.get_future().wait();
  EXPECT_FALSE(refusedRan);
}

TEST(HandlerPool, AnUnboundedPoolQueuesEveryJobBehindItsBusyThreads) {
  auto pool = HandlerPool::Start(/*max_threads=*/2);
  ASSERT_TRUE(pool) << pool.error().Text();
  HeldJobs held;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE((*pool)->Run(held.Job())) << i;
  held.Release();
  EXPECT_TRUE(WaitFor([&] { return held.Done() == 100; }));
}

}  // namespace
}  // namespace http
