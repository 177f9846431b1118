#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace hostile {

struct HttpReply {
  unsigned status = 0;
  std::string body;
};

// One blocking HTTP/1.1 request to 127.0.0.1:`port` on a fresh connection, as a controlling
// application makes them.
common::Result<HttpReply> HttpRequest(std::uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& body = "");

}  // namespace hostile
