#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace http {

// Where a route's handler runs. Most share the server's handler pool; a route whose handler may
// wait for seconds under load (a peer creation waits for ICE gathering) runs on a bounded pool of
// its own, so however many of those wait, the other routes are answered at once.
enum class Lane { kShared, kSlow };

// A family of paths, `root` and every path below `root` + "/", that has its own bearer token
// instead of the router's and headers that every reply to it carries (CORS, say).
struct Scope {
  std::string root;
  // Checked like the router's token; empty lets every request in. The router's own token never
  // applies inside a scope.
  std::string bearerToken;
  // OPTIONS requests pass without the token: a browser's CORS preflight never carries one.
  bool preflightWithoutToken = false;
  // Set on every reply to a path of the scope, refusals and errors included.
  Headers replyHeaders;
};

// Routes requests by method and exact path, or by a path prefix and one segment after it; the
// query takes no part. Filled before serving and not changed afterwards, so Dispatch may run on
// many connection threads at once.
class Router {
 public:
  // Registers `handler` for `method` and `path`, to run on `lane`. A later registration of the
  // same method and path replaces the earlier one.
  void Handle(std::string method, std::string path, Handler handler, Lane lane = Lane::kShared);

  // Registers `handler` for `method` on every path made of `prefix` (ending in "/") and one
  // non-empty segment without "/", e.g. "/whep/" serves "/whep/abc" but neither "/whep/" nor
  // "/whep/a/b". An exact route of the same path is preferred.
  void HandlePrefix(std::string method, std::string prefix, Handler handler, Lane lane = Lane::kShared);

  // Adds a scope (see Scope); scopes must not overlap.
  void AddScope(Scope scope) { scopes_.push_back(std::move(scope)); }

  // The lane of the handler Dispatch would run for `request`; kShared when none would run
  // (unauthorized, unknown path or method).
  Lane LaneOf(const Request& request) const;

  // The reply to `request`:
  // - a path not in clean form (see CleanPath): 307 to the clean path plus "?" and the query when
  //   there is one; no handler runs;
  // - a registered method and path (exact, else by prefix): that handler; HEAD also runs the GET
  //   handler of the path;
  // - a registered path without that method: 405 with "Allow" listing the path's methods in
  //   ascending order (a GET route also serves HEAD);
  // - any other path: 404 "404 page not found".
  // A reply with a body but no Content-Type is labelled by DetectContentType. A path of a scope
  // gets the scope's reply headers.
  Response Dispatch(const Request& request) const;

  // From now on every request outside the scopes must carry "Authorization: Bearer <token>"; any
  // other request is answered 401 before routing. An empty token turns the check off.
  void RequireBearerToken(std::string token) { bearerToken_ = std::move(token); }

  // The 401 reply for a request without the bearer token its path needs, or nothing for one that
  // may go on. Needs only the request's header (its path split from the target): the server asks
  // before it reads, or invites, any of the body.
  std::optional<Response> RefuseUnauthorized(const Request& request) const;

  // Sets the reply headers of the scope `path` is in, if any, on a reply built outside Dispatch.
  void AddScopeHeaders(std::string_view path, Response& response) const;

 private:
  struct Route {
    Handler handler;
    Lane lane;
  };
  using MethodTable = std::map<std::string, Route, std::less<>>;

  const Route* FindRoute(const MethodTable& methods, std::string_view method) const;
  static std::string AllowedMethods(const MethodTable& methods);
  // The methods of `path`: its exact routes, else those of the prefix that serves it; null for none.
  const MethodTable* MethodsOf(std::string_view path) const;

  // Dispatch's reply before the scope's headers are added.
  Response Reply(const Request& request) const;
  const Scope* ScopeOf(std::string_view path) const;
  bool Authorized(const Request& request) const;

  std::map<std::string, MethodTable, std::less<>> routes_;
  std::map<std::string, MethodTable, std::less<>> prefixRoutes_;
  std::vector<Scope> scopes_;
  std::string bearerToken_;
};

}  // namespace http
