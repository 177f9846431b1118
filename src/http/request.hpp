#pragma once

#include <string>

#include "http/headers.hpp"

namespace http {

// One parsed HTTP request, its body read completely.
struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target as sent, e.g. "/stats?x=1"
  std::string path;    // the target's path, still percent-encoded, e.g. "/stats"
  std::string query;   // the raw text after the first "?", without it; empty when there is none
  Headers headers;
  std::string body;
};

}  // namespace http
