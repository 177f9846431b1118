/*
 * Restarts the process with glibc's thread caches off, and trims the heap a while after being
 * asked. The restart passes through the same function twice: first it saves GLIBC_TUNABLES in a
 * marker variable and calls execv, then the new image finds the marker, puts the old value back
 * and returns success. Trim requests share one flag, so a single timer is pending at a time.
 */
#include "sidecar/heap_trim.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace sidecar {

std::optional<std::string> tunablesWithoutThreadCaches(const char* current) {
  const std::string_view tunables = current ? current : "";
  if (tunables.find("glibc.malloc.tcache_count=") != std::string_view::npos) return std::nullopt;
  if (tunables.empty()) return std::string(kNoThreadCacheTunable);
  // Tunables are joined by colons: "a=1" becomes "a=1:glibc.malloc.tcache_count=0".
  return std::string(tunables) + ":" + kNoThreadCacheTunable;
}

common::Status restartWithoutThreadCaches() {
  // The restarted image: its allocator has read the tunable; children get the value from before.
  if (const char* before = std::getenv(kTunablesBeforeRestart)) {
    if (*before != '\0') {
      ::setenv("GLIBC_TUNABLES", before, 1);
    } else {
      ::unsetenv("GLIBC_TUNABLES");
    }
    ::unsetenv(kTunablesBeforeRestart);
    return {};
  }
  const char* current = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> tunables = tunablesWithoutThreadCaches(current);
  if (!tunables) return {};
  // Copied because the setenv calls below may invalidate what getenv returned; after them
  // `current` is only tested for null.
  const std::string before = current ? current : "";
  if (::setenv(kTunablesBeforeRestart, before.c_str(), 1) != 0 ||
      ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) {
    return common::Fail(fmt::format("cannot set GLIBC_TUNABLES: {}", std::strerror(errno)));
  }
  // The resolved path, not /proc/self/exe, so that the process keeps its name.
  std::error_code unresolved;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", unresolved);
  int error = unresolved.value();
  if (!unresolved) {
    char* const argv[] = {program_invocation_name, nullptr};
    ::execv(self.c_str(), argv);
    // A successful execv does not return. errno is saved before the environment calls below can
    // overwrite it.
    error = errno;
  }
  ::unsetenv(kTunablesBeforeRestart);
  if (current) {
    ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
  return common::Fail(fmt::format("cannot restart without malloc thread caches: {}", std::strerror(error)));
}

void releaseFreeHeapPages() { ::malloc_trim(0); }

HeapTrimmer::HeapTrimmer(std::chrono::steady_clock::duration delay, std::function<void()> trim)
    : delay_(delay), due_(std::make_shared<Due>()) {
  due_->trim = std::move(trim);
}

void HeapTrimmer::Request(boost::asio::io_context& context) {
  if (due_->pending.exchange(true, std::memory_order_acq_rel)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(context, delay_);
  // The handler owns the timer, whose destruction would cancel the wait, and shares `due_`, so a
  // trim can still run after the HeapTrimmer is gone.
  timer->async_wait([timer, due = due_](const boost::system::error_code& error) {
    // Cleared first: what is freed while this trim runs asks for the next one.
    due->pending.store(false, std::memory_order_release);
    if (!error) due->trim();
  });
}

}  // namespace sidecar
