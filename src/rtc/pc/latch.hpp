#pragma once

#include <condition_variable>
#include <mutex>

#include "rtc/pc/peer_connection.hpp"

namespace rtc::pc {

// A one-shot latch: Release() wakes every waiter, now and later.
class Latch final : public GatheringCompleteSignal, public TeardownCompleteSignal {
 public:
  void Wait() const override;
  bool WaitUntil(common::TimePoint deadline) const override;
  bool Done() const override;
  void Release();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable released_;
  bool done_ = false;
};

}  // namespace rtc::pc
