#pragma once

#include <fmt/format.h>

#include <string_view>

namespace common {

// Writes one log line to standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). A trailing newline in `line` is not doubled. Safe from any
// thread: lines never interleave.
void LogLine(std::string_view line);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace common
