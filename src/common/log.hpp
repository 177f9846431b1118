#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace common {

// Writes one log line to standard error, prefixed with the local date and time
// ("2006/01/02 15:04:05 "). A trailing newline in `line` is not doubled. Safe from any
// thread: lines never interleave.
void LogLine(std::string_view line);

// `text` with every control character (below 0x20, and 0x7f) written as a visible escape: \n, \r,
// \t, else \xNN. Everything else, UTF-8 included, stays as it is.
std::string EscapeControlCharacters(std::string_view text);

namespace detail {

// Text arguments may come from outside (ids, sources, candidates, error texts): escaped, so one
// call writes one line and never a terminal escape. Other values pass as they are.
template <typename T>
decltype(auto) Loggable(const T& arg) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return EscapeControlCharacters(arg);
  } else {
    return (arg);
  }
}

template <typename... T>
void LogFormatted(fmt::string_view format, const T&... args) {
  LogLine(fmt::vformat(format, fmt::make_format_args(args...)));
}

}  // namespace detail

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  detail::LogFormatted(fmt::string_view(format), detail::Loggable(args)...);
}

}  // namespace common
