#pragma once

#include <algorithm>
#include <chrono>

#include "common/clock.hpp"
#include "common/mutex.hpp"

namespace common {

// A budget that refills at `ratePerSecond` up to `capacity` tokens and starts full. The caller
// passes the time, so tests drive it with made-up times. Not thread-safe.
class TokenBucket {
 public:
  TokenBucket(double ratePerSecond, double capacity)
      : ratePerSecond_(ratePerSecond), capacity_(capacity), tokens_(capacity) {}

  // Takes `cost` tokens if there are that many; false leaves the bucket as it was.
  bool TryTake(TimePoint now, double cost = 1) {
    Refill(now);
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    return true;
  }

 private:
  void Refill(TimePoint now) {
    if (now > refilledAt_) {
      const double seconds = std::chrono::duration<double>(now - refilledAt_).count();
      tokens_ = std::min(capacity_, tokens_ + seconds * ratePerSecond_);
      refilledAt_ = now;
    }
  }

  double ratePerSecond_;
  double capacity_;
  double tokens_;
  TimePoint refilledAt_{};
};

// A TokenBucket that many threads share.
class SharedTokenBucket {
 public:
  SharedTokenBucket(double ratePerSecond, double capacity) : bucket_(ratePerSecond, capacity) {}

  bool TryTake(TimePoint now, double cost = 1) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return bucket_.TryTake(now, cost);
  }

 private:
  Mutex mu_;
  TokenBucket bucket_ GUARDED_BY(mu_);
};

}  // namespace common
