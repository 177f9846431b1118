#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Equality of two secrets in time that depends only on their lengths, never on where they
// first differ.
inline bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  std::size_t longest = a.size() > b.size() ? a.size() : b.size();
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < longest; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  // Read through volatile so the compiler cannot turn the loop into an early exit.
  volatile unsigned char result = difference;
  return result == 0;
}

}  // namespace common
