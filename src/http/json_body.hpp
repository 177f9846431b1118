#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"

namespace http {

// One field of a request record: its JSON key and where its value goes. The pointer's type
// fixes the accepted JSON type: text for std::string, a non-negative integer up to 65535 for
// std::uint16_t.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, std::uint16_t*> destination;
};

// Decodes the first JSON value of `body` into `fields`; whatever follows that value is not read.
// The value must be an object or null. A key fills the field with exactly that key, or else the
// first field whose key matches without regard to ASCII case; other keys are ignored; a later
// duplicate wins; null leaves a field unchanged. Types are strict (no number for text, no text
// for a number); the integer must be written without sign, fraction or exponent. Bytes that are
// not UTF-8 inside strings, and lone UTF-16 surrogate escapes, decode as U+FFFD.
// Errors: "EOF" for an empty or white-space body, "unexpected EOF" when the body ends inside the
// first value, else a description of the fault. On failure the fields may be partly filled.
common::Status DecodeJsonBody(std::string_view body, std::span<const JsonField> fields);
common::Status DecodeJsonBody(std::string_view body, std::initializer_list<JsonField> fields);

}  // namespace http
