#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace sidecar {

// How long after a peer leaves the service trims: its teardown has long run by then, and under
// churn the 1 to 2 ms a trim of the service's heap takes come at most once per period.
inline constexpr std::chrono::seconds kPeerDepartureTrimDelay{2};

// Hands the allocator's free pages back to the system.
void releaseFreeHeapPages();

// glibc keeps up to seven freed blocks of each small size in a cache of the thread that freed
// them, outside the arenas, where malloc_trim cannot reach them: a long-lived thread that tore
// down viewers keeps hundreds of them amid freed memory, each pinning its page (megabytes in
// all once the audience has gone). The caches are switched off by a tunable that glibc reads from
// the environment only as the program loads.
inline constexpr char kNoThreadCacheTunable[] = "glibc.malloc.tcache_count=0";

// The GLIBC_TUNABLES value that also switches the thread caches off, given the current one (null
// when unset); nullopt when it already sizes them (the operator's choice, or ours after a restart).
std::optional<std::string> tunablesWithoutThreadCaches(const char* current);

// Set across the restart to GLIBC_TUNABLES as it was (empty when unset), so that the restarted
// service hands its children, the encoder among them, the environment it was given.
inline constexpr char kTunablesBeforeRestart[] = "SIDECAR_TUNABLES_BEFORE_RESTART";

// Executes this program again with the thread caches off, unless they already are (the
// operator's own tcache_count is kept). Returns only when they are, or with the reason the
// restart failed (the service then runs with them).
common::Status restartWithoutThreadCaches();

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
