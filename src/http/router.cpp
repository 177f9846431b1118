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

void Router::HandlePrefix(std::string method, std::string prefix, Handler handler, Lane lane) {
  prefixRoutes_[std::move(prefix)].insert_or_assign(std::move(method), Route{std::move(handler), lane});
}

const Router::MethodTable* Router::MethodsOf(std::string_view path) const {
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  std::size_t lastSlash = path.rfind('/');
  if (lastSlash == std::string_view::npos || lastSlash + 1 == path.size()) return nullptr;
  auto prefixed = prefixRoutes_.find(path.substr(0, lastSlash + 1));
  return prefixed == prefixRoutes_.end() ? nullptr : &prefixed->second;
}

const Scope* Router::ScopeOf(std::string_view path) const {
  for (const Scope& scope : scopes_) {
    if (path == scope.root || (path.starts_with(scope.root) && path[scope.root.size()] == '/')) return &scope;
  }
  return nullptr;
}

void Router::AddScopeHeaders(std::string_view path, Response& response) const {
  const Scope* scope = ScopeOf(path);
  if (scope == nullptr) return;
  for (const Headers::Field& field : scope->replyHeaders.Fields())
    response.headers.Set(field.name, field.value);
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
  const Scope* scope = ScopeOf(request.path);
  if (scope != nullptr && scope->preflightWithoutToken && request.method == "OPTIONS") return true;
  const std::string& token = scope == nullptr ? bearerToken_ : scope->bearerToken;
  if (token.empty()) return true;
  constexpr std::string_view kScheme = "Bearer ";
  std::string_view value = request.headers.Get("Authorization");
  if (value.size() < kScheme.size() || !EqualFoldAscii(value.substr(0, kScheme.size()), kScheme))
    return false;
  return common::ConstantTimeEquals(value.substr(kScheme.size()), token);
}

std::optional<Response> Router::RefuseUnauthorized(const Request& request) const {
  if (Authorized(request)) return std::nullopt;
  Response response;
  response.headers.Set("WWW-Authenticate", "Bearer");
  WriteError(response, kUnauthorized, "Unauthorized");
  AddScopeHeaders(request.path, response);
  return response;
}

Lane Router::LaneOf(const Request& request) const {
  if (!Authorized(request)) return Lane::kShared;
  const MethodTable* methods = MethodsOf(request.path);
  if (methods == nullptr) return Lane::kShared;
  const Route* found = FindRoute(*methods, request.method);
  return found == nullptr ? Lane::kShared : found->lane;
}

Response Router::Dispatch(const Request& request) const {
  if (std::optional<Response> refusal = RefuseUnauthorized(request)) return std::move(*refusal);
  Response response = Reply(request);
  AddScopeHeaders(request.path, response);
  return response;
}

Response Router::Reply(const Request& request) const {
  std::string clean = CleanPath(request.path);
  if (clean != request.path) {
    if (!request.query.empty()) clean += "?" + request.query;
    return Redirect(request, std::move(clean));
  }

  Response response;
  const MethodTable* methods = MethodsOf(request.path);
  if (methods == nullptr) {
    WriteError(response, kNotFound, "404 page not found");
    return response;
  }
  const Route* found = FindRoute(*methods, request.method);
  if (found == nullptr) {
    response.headers.Set("Allow", AllowedMethods(*methods));
    WriteError(response, kMethodNotAllowed, "Method Not Allowed");
    return response;
  }
  found->handler(request, response);
  LabelContentType(response);
  return response;
}

}  // namespace http
