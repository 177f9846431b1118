#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include "common/result.hpp"

namespace http {

// Runs request handlers away from the server's I/O threads, which must never wait on a handler
// (creating a peer waits for ICE gathering, setting a source spawns the encoder). One thread is
// started with the pool and always stays; further threads start as jobs arrive while every
// thread is busy, up to `max_threads`, and end once no job waits. Jobs beyond that wait their
// turn in arrival order, at most `max_waiting` of them.
class HandlerPool : public std::enable_shared_from_this<HandlerPool> {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // Starts the first thread; fails when the system refuses it.
  static common::Result<std::shared_ptr<HandlerPool>> Start(std::size_t max_threads,
                                                            std::size_t max_waiting = kUnbounded);

  // Queues `job`; false, leaving it unrun, when `max_threads` jobs run and `max_waiting` more
  // wait. When no further thread can be started, a running one takes it.
  [[nodiscard]] bool Run(std::function<void()> job);

  HandlerPool(std::size_t max_threads, std::size_t max_waiting)
      : maxThreads_(max_threads),
        maxJobs_(max_waiting > kUnbounded - max_threads ? kUnbounded : max_threads + max_waiting) {}

 private:
  // Runs queued jobs; a thread that is not the first ends when the queue is empty.
  void Work(bool stays);
  common::Status StartThreadLocked(bool stays);

  const std::size_t maxThreads_;
  const std::size_t maxJobs_;  // running and waiting
  std::mutex mu_;
  std::condition_variable jobReady_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t unfinished_ = 0;  // jobs taken and not yet done
};

}  // namespace http
