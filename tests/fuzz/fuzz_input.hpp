#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fuzz {

// Splits one fuzz input into parameters taken from the front (key bytes, a mode, a name) and the
// remainder handed to the code under test. Short inputs yield zeros and empty spans, never errors,
// so every input is a valid test case.
class InputSplitter {
 public:
  explicit InputSplitter(std::span<const std::uint8_t> data) : rest_(data) {}

  std::uint8_t TakeByte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }

  // Up to `n` bytes; fewer when the input runs out.
  std::span<const std::uint8_t> Take(std::size_t n) {
    const std::size_t count = std::min(n, rest_.size());
    const auto taken = rest_.first(count);
    rest_ = rest_.subspan(count);
    return taken;
  }

  std::span<const std::uint8_t> Rest() const { return rest_; }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view AsText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A property every accepted input must have. A violation aborts, which libFuzzer and the replay
// driver both report as a failure with the input that caused it.
inline void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property violated: %s\n", what);
  std::abort();
}

}  // namespace fuzz
