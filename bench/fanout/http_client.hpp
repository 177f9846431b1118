#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace fanout {

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// One blocking HTTP/1.1 request on a fresh loopback connection, as a controlling application
// makes them.
common::Result<HttpReply> HttpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& body = "");

}  // namespace fanout
