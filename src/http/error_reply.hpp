#pragma once

#include <string_view>

#include "http/response.hpp"

namespace http {

// Turns `response` into a plain-text error reply: any Content-Length set earlier is dropped,
// Content-Type becomes "text/plain; charset=utf-8", X-Content-Type-Options "nosniff", and the
// body is `text` followed by one newline.
void WriteError(Response& response, int status, std::string_view text);

}  // namespace http
