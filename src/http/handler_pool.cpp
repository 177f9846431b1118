#include "http/handler_pool.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "common/log.hpp"

namespace http {

common::Result<std::shared_ptr<HandlerPool>> HandlerPool::Start(std::size_t max_threads,
                                                                std::size_t max_waiting) {
  auto pool = std::make_shared<HandlerPool>(max_threads, max_waiting);
  std::lock_guard lock(pool->mu_);
  if (common::Status started = pool->StartThreadLocked(/*stays=*/true); !started) {
    return std::unexpected(started.error());
  }
  return pool;
}

bool HandlerPool::Run(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (unfinished_ >= maxJobs_) return false;
  ++unfinished_;
  jobs_.push_back(std::move(job));
  if (jobs_.size() <= idle_) {
    jobReady_.notify_one();
    return true;
  }
  if (threads_ >= maxThreads_) return true;
  if (common::Status started = StartThreadLocked(/*stays=*/false); !started) {
    common::Log("http: {}", started.error().Text());
  }
  return true;
}

common::Status HandlerPool::StartThreadLocked(bool stays) {
  try {
    std::thread([self = shared_from_this(), stays] { self->Work(stays); }).detach();
  } catch (const std::system_error& ex) {
    return common::Fail(fmt::format("cannot start handler thread: {}", ex.what()));
  }
  ++threads_;
  return {};
}

void HandlerPool::Work(bool stays) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (!stays) break;
      ++idle_;
      jobReady_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds is released outside the lock
    lock.lock();
    --unfinished_;
  }
  --threads_;
}

}  // namespace http
