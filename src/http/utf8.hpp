#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace http::utf8 {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t size;  // bytes consumed, at least 1
  bool valid;
};

// Decodes the sequence at the start of `text` (not empty) per RFC 3629: overlong forms, UTF-16
// surrogates and values above U+10FFFF are invalid. An invalid or truncated sequence consumes one
// byte and gives U+FFFD, so each bad byte is replaced on its own.
Rune DecodeRune(std::string_view text);

// Appends the UTF-8 encoding of `value` (a Unicode scalar value).
void AppendRune(std::string& out, char32_t value);

}  // namespace http::utf8
