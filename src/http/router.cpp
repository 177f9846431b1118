#include "http/router.hpp"

#include <set>

#include "common/constant_time.hpp"
#include "http/clean_path.hpp"
#include "http/content_sniff.hpp"
#include "http/error_reply.hpp"

namespace http {

namespace {

constexpr int kTemporaryRedirect = 307;
constexpr int kUnauthorized = 401;
constexpr int kNotFound = 404;
constexpr int kMethodNotAllowed = 405;

std::string EscapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&#34;";
        break;
      case '\'':
        escaped += "&#39;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

Response Redirect(const Request& request, std::string location) {
  Response response;
  response.status = kTemporaryRedirect;
  if (request.method == "GET" || request.method == "HEAD") {
    // A short hypertext note for clients that do not follow redirects (RFC 9110 section 15.4).
    response.headers.Set("Content-Type", "text/html; charset=utf-8");
    response.body = "<a href=\"" + EscapeHtml(location) + "\">Temporary Redirect</a>.\n";
  }
  response.headers.Set("Location", std::move(location));
  return response;
}

void LabelContentType(Response& response) {
  if (response.body.empty() || response.headers.Has("Content-Type")) return;
  response.headers.Set("Content-Type", std::string(DetectContentType(response.body)));
}

}  // namespace

void Router::Handle(std::string method, std::string path, Handler handler, Lane lane) {
  routes_[std::move(path)].insert_or_assign(std::move(method), Route{std::move(handler), lane});
}

const Router::Route* Router::FindRoute(const MethodTable& methods, std::string_view method) const {
  auto exact = methods.find(method);
  if (exact != methods.end()) return &exact->second;
  if (method == "HEAD") {
    auto get = methods.find(std::string_view("GET"));
    if (get != methods.end()) return &get->second;
  }
  return nullptr;
}

std::string Router::AllowedMethods(const MethodTable& methods) {
  std::set<std::string_view> allowed;
  for (const auto& [method, route] : methods) {
    allowed.insert(method);
    if (method == "GET") allowed.insert("HEAD");
  }
  std::string joined;
  for (std::string_view method : allowed) {
    if (!joined.empty()) joined += ", ";
    joined += method;
  }
  return joined;
}

bool Router::Authorized(const Request& request) const {
  if (bearerToken_.empty()) return true;
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view value = request.headers.Get("Authorization");
  if (value.size() < kScheme.size() || !EqualFoldAscii(value.substr(0, kScheme.size()), kScheme))
    return false;
  return common::ConstantTimeEquals(value.substr(kScheme.size()), bearerToken_);
}

std::optional<Response> Router::RefuseUnauthorized(const Request& request) const {
  if (Authorized(request)) return std::nullopt;
  Response response;
  response.headers.Set("WWW-Authenticate", "Bearer");
  WriteError(response, kUnauthorized, "Unauthorized");
  return response;
}

Lane Router::LaneOf(const Request& request) const {
  if (!Authorized(request)) return Lane::kShared;
  auto route = routes_.find(request.path);
  if (route == routes_.end()) return Lane::kShared;
  const Route* found = FindRoute(route->second, request.method);
  return found == nullptr ? Lane::kShared : found->lane;
}

Response Router::Dispatch(const Request& request) const {
  if (std::optional<Response> refusal = RefuseUnauthorized(request)) return std::move(*refusal);
  std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    if (!request.query.empty()) clean += "?" + request.query;
    return Redirect(request, std::move(clean));
  }

  Response response;
  auto route = routes_.find(request.path);
  if (route == routes_.end()) {
    WriteError(response, kNotFound, "404 page not found");
    return response;
  }
  const Route* found = FindRoute(route->second, request.method);
  if (found == nullptr) {
    response.headers.Set("Allow", AllowedMethods(route->second));
    WriteError(response, kMethodNotAllowed, "Method Not Allowed");
    return response;
  }
  found->handler(request, response);
  LabelContentType(response);
  return response;
}

}  // namespace http
