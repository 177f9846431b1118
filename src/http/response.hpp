#pragma once

#include <functional>
#include <string>

#include "http/headers.hpp"
#include "http/request.hpp"

namespace http {

// A reply as a handler builds it. The server adds the framing headers (Content-Length, Date,
// Connection) when it writes the reply.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// Fills `response` for `request`. Runs on the connection's own thread.
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace http
