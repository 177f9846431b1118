#include "http/error_reply.hpp"

#include <string>

namespace http {

void WriteError(Response& response, int status, std::string_view text) {
  response.headers.Del("Content-Length");
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.status = status;
  response.body.assign(text);
  response.body += '\n';
}

}  // namespace http
