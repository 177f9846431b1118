#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace sidecar {

// How long after a peer leaves the service trims: its teardown has long run by then, and under
// churn the 1 to 2 ms a trim of the service's heap takes come at most once per period.
inline constexpr std::chrono::seconds kPeerDepartureTrimDelay{2};

// Hands the allocator's free pages back to the system.
void releaseFreeHeapPages();

// Gives memory back once viewers have left. A departed viewer's allocations are freed into the
// arenas of whichever threads made them, between the live ones of other viewers, so glibc keeps
// them (it returns only the top of a heap on its own) and the footprint climbs under churn and
// stays up when the audience goes. Each request runs one trim `delay` later on the given loop;
// requests while one is due join it, so a burst of departures costs one trim, continuous churn
// one per `delay`.
class HeapTrimmer {
 public:
  explicit HeapTrimmer(std::chrono::steady_clock::duration delay,
                       std::function<void()> trim = releaseFreeHeapPages);

  // Any thread; never waits.
  void Request(boost::asio::io_context& context);

 private:
  struct Due {
    std::atomic<bool> pending{false};
    std::function<void()> trim;
  };

  std::chrono::steady_clock::duration delay_;
  std::shared_ptr<Due> due_;
};

}  // namespace sidecar
