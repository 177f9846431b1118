#pragma once

#include <string>

#include "http/json_value.hpp"

namespace http {

// `value` as compact JSON (no spaces or line breaks, object keys in ascending byte order)
// followed by one newline. In text, "<", ">" and "&" become \u003c, \u003e and \u0026 so the
// output is safe inside HTML; U+2028 and U+2029 become \u2028 and \u2029 so it is safe inside
// JavaScript; control characters use \b \f \n \r \t or \u00xx; bytes that are not valid UTF-8
// become \ufffd.
std::string EncodeJson(const JsonValue& value);

}  // namespace http
