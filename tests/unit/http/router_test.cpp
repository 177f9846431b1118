#include "http/router.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "http/error_reply.hpp"

namespace http {
namespace {

Request MakeRequest(std::string method, std::string path, std::string query = "") {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  request.query = std::move(query);
  request.target = request.path + (request.query.empty() ? "" : "?" + request.query);
  return request;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](std::string name, std::string body) {
      return [this, name, body](const Request&, Response& response) {
        calls_.push_back(name);
        response.body = body;
      };
    };
    router_.Handle("POST", "/peer/create", [this](const Request&, Response& response) {
      calls_.push_back("create");
      response.headers.Set("Content-Type", "application/json");
      response.body = "{\"sdp\":\"v=0\"}\n";
    });
    router_.Handle("POST", "/source", record("source", "{\"status\":\"ok\"}\n"));
    router_.Handle("POST", "/source/stop", record("stop", "{\"status\":\"ok\"}\n"));
    router_.Handle("GET", "/health", record("health", "{\"status\":\"ok\"}\n"));
    router_.Handle("PUT", "/multi", record("put", ""));
    router_.Handle("DELETE", "/multi", record("delete", ""));
    router_.Handle("GET", "/multi", record("get", ""));
  }

  Router router_;
  std::vector<std::string> calls_;
};

TEST_F(RouterTest, PicksTheRouteOrAnswersWithTheRightError) {
  struct Case {
    std::string method;
    std::string path;
    std::string query;
    int status;
    std::string handler;  // empty: no handler runs
    std::string body;
    std::string content_type;
    std::string allow;
    std::string location;
  };
  const std::string kText = "text/plain; charset=utf-8";
  const std::string kHtml = "text/html; charset=utf-8";
  const Case cases[] = {
      {"POST", "/peer/create", "", 200, "create", "{\"sdp\":\"v=0\"}\n", "application/json", "", ""},
      {"POST", "/source", "x=1", 200, "source", "{\"status\":\"ok\"}\n", kText, "", ""},
      {"POST", "/source/stop", "", 200, "stop", "{\"status\":\"ok\"}\n", kText, "", ""},
      {"GET", "/health", "", 200, "health", "{\"status\":\"ok\"}\n", kText, "", ""},
      {"HEAD", "/health", "", 200, "health", "{\"status\":\"ok\"}\n", kText, "", ""},
      {"GET", "/peer/create", "", 405, "", "Method Not Allowed\n", kText, "POST", ""},
      {"HEAD", "/source", "", 405, "", "Method Not Allowed\n", kText, "POST", ""},
      {"POST", "/health", "", 405, "", "Method Not Allowed\n", kText, "GET, HEAD", ""},
      {"post", "/health", "", 405, "", "Method Not Allowed\n", kText, "GET, HEAD", ""},
      {"PATCH", "/multi", "", 405, "", "Method Not Allowed\n", kText, "DELETE, GET, HEAD, PUT", ""},
      {"GET", "/nothing", "", 404, "", "404 page not found\n", kText, "", ""},
      {"POST", "/peer/create/", "", 404, "", "404 page not found\n", kText, "", ""},
      {"POST", "/peer", "", 404, "", "404 page not found\n", kText, "", ""},
      {"POST", "//peer/create", "", 307, "", "", "", "", "/peer/create"},
      {"POST", "/peer/./create", "a=1&b=2", 307, "", "", "", "", "/peer/create?a=1&b=2"},
      {"GET", "/x/../health", "", 307, "", "<a href=\"/health\">Temporary Redirect</a>.\n", kHtml, "",
       "/health"},
      {"GET", "/nothing/..//", "q", 307, "", "<a href=\"/?q\">Temporary Redirect</a>.\n", kHtml, "", "/?q"},
      {"GET", "", "", 307, "", "<a href=\"/\">Temporary Redirect</a>.\n", kHtml, "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    calls_.clear();
    Response response = router_.Dispatch(MakeRequest(c.method, c.path, c.query));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(calls_, c.handler.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.handler});
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers.Get("Content-Type"), c.content_type);
    EXPECT_EQ(response.headers.Get("Allow"), c.allow);
    EXPECT_EQ(response.headers.Get("Location"), c.location);
    bool error_reply = c.status == 404 || c.status == 405;
    EXPECT_EQ(response.headers.Get("X-Content-Type-Options"), error_reply ? "nosniff" : "");
  }
}

TEST_F(RouterTest, HandlerSeesTheRequestAndALaterRegistrationReplacesTheEarlier) {
  std::string seen;
  router_.Handle("POST", "/source", [&seen](const Request& request, Response& response) {
    seen = request.body + "|" + request.query;
    response.status = 201;
  });
  Request request = MakeRequest("POST", "/source", "k=v");
  request.body = "{}";
  Response response = router_.Dispatch(request);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(seen, "{}|k=v");
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(response.headers.Has("Content-Type"));  // nothing to sniff in an empty body
}

TEST_F(RouterTest, ABearerTokenGuardsEveryPathBeforeRouting) {
  router_.RequireBearerToken("s3cret");
  struct Case {
    std::string authorization;
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"", "/health", 401},
      {"Bearer wrong", "/health", 401},
      {"Bearer s3cre", "/health", 401},
      {"Bearer s3cret2", "/health", 401},
      {"Basic s3cret", "/health", 401},
      {"s3cret", "/health", 401},
      {"", "/nothing", 401},  // no probing which paths exist
      {"", "//health", 401},
      {"Bearer s3cret", "/health", 200},
      {"bearer s3cret", "/health", 200},  // the scheme is case-insensitive (RFC 9110 11.1)
      {"Bearer s3cret", "/nothing", 404},
  };
  for (const auto& c : cases) {
    Request request = MakeRequest("GET", c.path);
    if (!c.authorization.empty()) request.headers.Set("Authorization", c.authorization);
    Response response = router_.Dispatch(request);
    EXPECT_EQ(response.status, c.status) << c.authorization << " " << c.path;
    if (c.status == 401) {
      EXPECT_EQ(response.body, "Unauthorized\n");
      EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response.headers.Get("WWW-Authenticate"), "Bearer");
    }
  }
}

TEST_F(RouterTest, OnlyARequestThatReachesASlowRouteRunsOnItsLane) {
  router_.Handle(
      "POST", "/peer/create", [](const Request&, Response&) {}, Lane::kSlow);
  router_.Handle(
      "GET", "/slow-get", [](const Request&, Response&) {}, Lane::kSlow);
  struct Case {
    std::string method;
    std::string path;
    Lane lane;
  };
  const Case cases[] = {
      {"POST", "/peer/create", Lane::kSlow},
      {"HEAD", "/slow-get", Lane::kSlow},      // served by the GET route
      {"GET", "/peer/create", Lane::kShared},  // 405 without a handler
      {"POST", "/peer/create/", Lane::kShared},
      {"POST", "/peer//create", Lane::kShared},  // redirected first
      {"POST", "/source", Lane::kShared},
      {"GET", "/nothing", Lane::kShared},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router_.LaneOf(MakeRequest(c.method, c.path)), c.lane) << c.method << " " << c.path;
  }
  // Refused before routing, so it never waits for a slow lane's turn.
  router_.RequireBearerToken("s3cret");
  Request request = MakeRequest("POST", "/peer/create");
  EXPECT_EQ(router_.LaneOf(request), Lane::kShared);
  request.headers.Set("Authorization", "Bearer s3cret");
  EXPECT_EQ(router_.LaneOf(request), Lane::kSlow);
}

TEST_F(RouterTest, APrefixRouteServesOneSegmentAndAnExactRouteWins) {
  router_.HandlePrefix("DELETE", "/session/", [this](const Request& request, Response&) {
    calls_.push_back("prefix " + request.path);
  });
  router_.HandlePrefix("POST", "/source/", [this](const Request&, Response&) { calls_.push_back("prefix"); });
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string handler;
    std::string allow;
  };
  const Case cases[] = {
      {"DELETE", "/session/abc", 200, "prefix /session/abc", ""},
      {"GET", "/session/abc", 405, "", "DELETE"},
      {"DELETE", "/session/", 404, "", ""},
      {"DELETE", "/session", 404, "", ""},
      {"DELETE", "/session/a/b", 404, "", ""},
      {"POST", "/source/stop", 200, "stop", ""},  // the exact route
      {"POST", "/source/other", 200, "prefix", ""},
  };
  for (const auto& c : cases) {
    calls_.clear();
    Response response = router_.Dispatch(MakeRequest(c.method, c.path));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(calls_.empty() ? "" : calls_.front(), c.handler) << c.method << " " << c.path;
    EXPECT_EQ(response.headers.Get("Allow"), c.allow) << c.method << " " << c.path;
  }
  router_.HandlePrefix(
      "PATCH", "/session/", [](const Request&, Response&) {}, Lane::kSlow);
  EXPECT_EQ(router_.LaneOf(MakeRequest("PATCH", "/session/x")), Lane::kSlow);
  EXPECT_EQ(router_.LaneOf(MakeRequest("PATCH", "/session/")), Lane::kShared);
}

// The scope's token and the router's each open only their own paths; the scope's headers go on
// every reply under its root, refusals and errors included, and on no other.
TEST_F(RouterTest, AScopeHasItsOwnTokenAndReplyHeaders) {
  router_.Handle("POST", "/whep", [](const Request&, Response& response) { response.status = 201; });
  router_.Handle("OPTIONS", "/whep", [](const Request&, Response& response) { response.status = 204; });
  router_.HandlePrefix("DELETE", "/whep/", [](const Request&, Response&) {});
  router_.RequireBearerToken("api");
  Scope scope{"/whep", "player", true, {}};
  scope.replyHeaders.Set("Access-Control-Allow-Origin", "*");
  router_.AddScope(std::move(scope));
  struct Case {
    std::string method;
    std::string path;
    std::string authorization;
    int status;
    bool scoped;
  };
  const Case cases[] = {
      {"POST", "/whep", "", 401, true},
      {"POST", "/whep", "Bearer api", 401, true},
      {"POST", "/whep", "Bearer player", 201, true},
      {"OPTIONS", "/whep", "", 204, true},  // a preflight carries no credentials
      {"DELETE", "/whep/abc", "Bearer api", 401, true},
      {"DELETE", "/whep/abc", "Bearer player", 200, true},
      {"GET", "/whep", "Bearer player", 405, true},
      {"GET", "/whep/x/y", "Bearer player", 404, true},
      {"GET", "/whepx", "Bearer player", 401, false},  // beside the root, not under it
      {"GET", "/health", "Bearer player", 401, false},
      {"OPTIONS", "/health", "", 401, false},
      {"GET", "/health", "Bearer api", 200, false},
  };
  for (const auto& c : cases) {
    Request request = MakeRequest(c.method, c.path);
    if (!c.authorization.empty()) request.headers.Set("Authorization", c.authorization);
    Response response = router_.Dispatch(request);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.path << " " << c.authorization;
    EXPECT_EQ(response.headers.Has("Access-Control-Allow-Origin"), c.scoped) << c.method << " " << c.path;
    EXPECT_EQ(router_.RefuseUnauthorized(request).has_value(), c.status == 401) << c.method << " " << c.path;
  }
}

TEST(MediaType, DropsParametersAndBlanks) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"application/sdp", "application/sdp"},
      {"Application/SDP; charset=utf-8", "Application/SDP"},
      {"  application/trickle-ice-sdpfrag ;x=1", "application/trickle-ice-sdpfrag"},
      {"", ""},
      {" ; a=b", ""},
  };
  for (const auto& [value, type] : cases) EXPECT_EQ(MediaType(value), type) << value;
}

TEST(WriteError, ReplacesFramingAndBodyWithPlainText) {
  Response response;
  response.headers.Set("Content-Length", "99");
  response.headers.Set("content-type", "application/json");
  response.headers.Set("X-Keep", "1");
  response.body = "partial";
  WriteError(response, 500, "peer abc not found");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "peer abc not found\n");
  EXPECT_FALSE(response.headers.Has("Content-Length"));
  EXPECT_EQ(response.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(response.headers.Get("X-Keep"), "1");
  EXPECT_EQ(response.headers.Fields().size(), 3u);
}

}  // namespace
}  // namespace http
