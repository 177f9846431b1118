#pragma once

#include <cstdio>
#include <cstdlib>

// Aborts when a function that belongs to one strand or event loop runs anywhere else: the race
// that follows is one no lock would show. Live in debug builds and in the sanitizer builds (which
// define SIDECAR_THREAD_CHECKS); a release build does not evaluate the check.
#if !defined(NDEBUG) || defined(SIDECAR_THREAD_CHECKS)
#define ASSERT_RUNNING_IN(executor) \
  ::common::CheckRunningIn((executor).running_in_this_thread(), #executor, __FILE__, __LINE__)
#else
#define ASSERT_RUNNING_IN(executor) static_cast<void>(0)
#endif

namespace common {

inline void CheckRunningIn(bool running, const char* executor, const char* file, int line) {
  if (running) return;
  std::fprintf(stderr, "%s:%d: called outside %s\n", file, line, executor);
  std::abort();
}

}  // namespace common
