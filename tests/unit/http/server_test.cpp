#include "http/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "http/error_reply.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Reply = beast::http::response<beast::http::string_body>;

std::string Header(const Reply& reply, std::string_view name) {
  return std::string(reply[beast::string_view(name.data(), name.size())]);
}

// The server's request limits.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
constexpr std::size_t kMaxFieldBytes = 8 << 10;
constexpr std::size_t kMaxHeaderBytes = 32 << 10;

// "/block" answers only once this is released, as a peer creation waits for gathering.
std::promise<void> blockRelease;
std::shared_future<void> blockReleased = blockRelease.get_future().share();

// Echoes what the server parsed, and a few fixed replies.
Router* MakeRouter() {
  auto* router = new Router;  // lives for the whole test process, like the service's router
  router->Handle("GET", "/block", [](const Request&, Response& response) {
    blockReleased.wait();
    response.body = "released";
  });
  router->Handle("POST", "/echo", [](const Request& request, Response& response) {
    response.body = fmt::format("{} {} q={} ct={} body={}", request.method, request.path, request.query,
                                request.headers.Get("content-type"), request.body);
  });
  router->Handle("POST", "/size", [](const Request& request, Response& response) {
    std::uint64_t sum = 0;
    for (unsigned char c : request.body) sum += c;
    response.body = fmt::format("{} {}", request.body.size(), sum);
  });
  router->Handle("GET", "/health",
                 [](const Request&, Response& response) { response.body = "{\"status\":\"ok\"}\n"; });
  router->Handle("GET", "/big", [](const Request&, Response& response) {
    response.body.assign(std::size_t{32} << 20, 'x');
  });
  router->Handle("GET", "/fail", [](const Request&, Response& response) {
    response.headers.Set("Content-Length", "1");
    WriteError(response, 500, "peer x not found");
  });
  return router;
}

// Serves `router` for the rest of the test process on a port of the system's choice, with at most
// `cap` connections open when one is given; 0 when it cannot listen.
std::uint16_t ServeInBackground(const Router* router, std::optional<std::uint64_t> cap = std::nullopt) {
  common::Result<Server> server = Server::Listen(0);
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return 0;
  }
  if (cap) server->LimitConnections(*cap);
  std::uint16_t port = server->Port();
  std::thread([server = std::move(*server), router]() mutable {
    common::Status status = server.Serve(*router);
    ADD_FAILURE() << "Serve returned: " << common::OutcomeText(status);
  }).detach();
  return port;
}

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = ServeInBackground(MakeRouter());
    ASSERT_NE(port_, 0);
  }

  tcp::socket Connect() { return ConnectTo(port_); }

  tcp::socket ConnectTo(std::uint16_t port) {
    tcp::socket socket(io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
  }

  static void Send(tcp::socket& socket, std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }

  Reply Receive(tcp::socket& socket, bool head = false) {
    beast::http::response_parser<beast::http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none is broken in 1.74
    parser.skip(head);
    beast::http::read(socket, buffer_, parser);
    return parser.release();
  }

  // Everything the server sends until it closes the connection.
  static std::string ReadToEnd(tcp::socket& socket) {
    std::string all;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(all), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return all;
  }

  static std::uint16_t port_;
  asio::io_context io_;
  beast::flat_buffer buffer_;
};

std::uint16_t ServerTest::port_ = 0;

TEST_F(ServerTest, ServesPipelinedRequestsInOrderOnOnePersistentConnection) {
  tcp::socket socket = Connect();
  Send(socket,
       "POST /echo?a=1 HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nfirst"
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n");
  Reply first = Receive(socket);
  Reply second = Receive(socket);
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "POST /echo q=a=1 ct=text/plain body=first");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_EQ(second.body(), "POST /echo q= ct= body=second");
  EXPECT_EQ(Header(second, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(Header(second, "Date").empty());

  Send(socket, "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply third = Receive(socket);
  EXPECT_EQ(third.result_int(), 404);
  EXPECT_EQ(third.body(), "404 page not found\n");
  EXPECT_EQ(Header(third, "Content-Length"), "19");
}

TEST_F(ServerTest, HeadGetsTheGetHeadersAndNoBody) {
  tcp::socket socket = Connect();
  Send(socket, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply head = Receive(socket, /*head=*/true);
  // Were a body sent after the HEAD reply, it would be read as the next reply's status line.
  Reply get = Receive(socket);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(Header(head, "Content-Length"), "16");
  EXPECT_EQ(Header(head, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Header(get, "Content-Length"), "16");
}

std::string Rejection(std::string_view status) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                     status, status);
}

TEST_F(ServerTest, AcceptsABodyUpToTheLimitAndAnExpectContinueRequest) {
  constexpr std::size_t kBodySize = kMaxBodyBytes;
  std::string body(kBodySize, '\0');
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBodySize; ++i) {
    body[i] = static_cast<char>(i % 251);
    sum += i % 251;
  }
  tcp::socket socket = Connect();
  Send(socket, fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kBodySize));
  Send(socket, body);
  EXPECT_EQ(Receive(socket).body(), fmt::format("{} {}", kBodySize, sum));

  Send(socket, "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(socket, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  Send(socket, "abc");
  EXPECT_EQ(Receive(socket).body(), "3 294");
}

TEST_F(ServerTest, ErrorReplyCarriesItsOwnLength) {
  tcp::socket socket = Connect();
  Send(socket, "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply reply = Receive(socket);
  EXPECT_EQ(reply.result_int(), 500);
  EXPECT_EQ(reply.body(), "peer x not found\n");
  EXPECT_EQ(Header(reply, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(reply.count(beast::http::field::content_length), 1u);
}

TEST_F(ServerTest, ConnectionEndsWhenTheClientAsksOrSpeaksHttp10) {
  struct Case {
    std::string request;
    std::string_view connection;
  };
  const Case cases[] = {
      {"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "close"},
      {"GET /health HTTP/1.0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    tcp::socket socket = Connect();
    Send(socket, c.request);
    Reply reply = Receive(socket);
    EXPECT_EQ(reply.body(), "{\"status\":\"ok\"}\n");
    EXPECT_EQ(Header(reply, "Connection"), c.connection);
    EXPECT_EQ(ReadToEnd(socket), "");
  }

  tcp::socket socket = Connect();
  Send(socket, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Reply reply = Receive(socket);
  EXPECT_EQ(reply.version(), 10u);
  EXPECT_EQ(Header(reply, "Connection"), "keep-alive");
  Send(socket, "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Receive(socket).body(), "{\"status\":\"ok\"}\n");
}

TEST_F(ServerTest, MalformedRequestGetsAGoLikeRejectionAndTheServerCarriesOn) {
  struct Case {
    std::string request;
    std::string_view status;
  };
  const Case cases[] = {
      {"NOT A REQUEST\r\n\r\n", "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nBad Header\r\n\r\n", "400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400 Bad Request"},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /health HTTP/2.0\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /health HTTP/3.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /health HTTP/0.9\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nX-Big: " + std::string(std::size_t{1} << 20, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    tcp::socket socket = Connect();
    Send(socket, c.request);
    EXPECT_EQ(ReadToEnd(socket), Rejection(c.status));
  }
  tcp::socket socket = Connect();
  Send(socket, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Receive(socket).result_int(), 200);
}

TEST_F(ServerTest, OversizedRequestsAreRefusedAndTheConnectionClosed) {
  const std::string field_at_limit(kMaxFieldBytes - 5, 'f');  // with the name "X-Big"
  const std::string field_under_limit(kMaxFieldBytes / 2, 'f');
  std::string many_fields;
  for (std::size_t total = 0; total <= kMaxHeaderBytes; total += field_under_limit.size())
    many_fields += fmt::format("X-{}: {}\r\n", total, field_under_limit);
  const std::string chunk(kMaxBodyBytes / 2 + 1, 'c');
  struct Case {
    std::string name;
    std::string request;
    std::string_view status;
  };
  const Case cases[] = {
      {"one field over its limit", "GET /health HTTP/1.1\r\nX-Big: " + field_at_limit + "g\r\n\r\n",
       "431 Request Header Fields Too Large"},
      {"fields within theirs, header over its limit", "GET /health HTTP/1.1\r\n" + many_fields + "\r\n",
       "431 Request Header Fields Too Large"},
      {"declared body one byte over the limit",
       fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kMaxBodyBytes + 1),
       "413 Payload Too Large"},
      {"declared body of 100 GB", "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000000\r\n\r\n{}",
       "413 Payload Too Large"},
      {"oversized body that waits for 100-continue",
       "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000000000\r\n\r\n",
       "413 Payload Too Large"},
      {"chunks that add up to more than the limit",
       fmt::format("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                   "chunked\r\n\r\n{0:x}\r\n{1}\r\n{0:x}\r\n{1}\r\n0\r\n\r\n",
                   chunk.size(), chunk),
       "413 Payload Too Large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect();
    boost::system::error_code ignored;  // the server may stop reading before all is sent
    asio::write(socket, asio::buffer(c.request), ignored);
    EXPECT_EQ(ReadToEnd(socket), Rejection(c.status));
  }

  tcp::socket socket = Connect();
  Send(socket, "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + field_at_limit + "\r\n\r\n");
  EXPECT_EQ(Receive(socket).result_int(), 200);
}

// A body the server takes for none would be read as the next request: each of these carries a
// whole request as its body, and only the refusal may come back.
TEST_F(ServerTest, TransferEncodingOtherThanChunkedAloneIsRefusedBeforeTheBody) {
  const std::string smuggled = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string framing;
  };
  const Case cases[] = {
      {"identity", "HTTP/1.1\r\nTransfer-Encoding: identity"},
      {"gzip", "HTTP/1.1\r\nTransfer-Encoding: gzip"},
      {"chunked, then gzip", "HTTP/1.1\r\nTransfer-Encoding: chunked, gzip"},
      {"gzip, then chunked", "HTTP/1.1\r\nTransfer-Encoding: gzip, chunked"},
      {"chunked in two fields", "HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked"},
      {"chunked and a Content-Length",
       fmt::format("HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: {}", smuggled.size())},
      {"a Content-Length and chunked",
       fmt::format("HTTP/1.1\r\nContent-Length: {}\r\nTransfer-Encoding: chunked", smuggled.size())},
      {"chunked on HTTP/1.0", "HTTP/1.0\r\nTransfer-Encoding: chunked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect();
    Send(socket, fmt::format("POST /echo {}\r\nHost: x\r\n\r\n{}", c.framing, smuggled));
    EXPECT_EQ(ReadToEnd(socket), Rejection("400 Bad Request"));
  }

  tcp::socket socket = Connect();
  Send(socket, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: CHUNKED\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  EXPECT_EQ(Receive(socket).body(), "POST /echo q= ct= body=ok");
}

TEST_F(ServerTest, AnHttp11RequestNeedsExactlyOneHost) {
  struct Case {
    std::string_view name;
    std::string request;
    int status;  // 0: refused and the connection closed
  };
  const Case cases[] = {
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", 0},
      {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0},
      {"two Host fields, one empty", "GET /health HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n", 0},
      {"one Host", "GET /health HTTP/1.1\r\nHost: a\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET /health HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket socket = Connect();
    Send(socket, c.request);
    if (c.status == 0) {
      EXPECT_EQ(ReadToEnd(socket), Rejection("400 Bad Request"));
    } else {
      EXPECT_EQ(Receive(socket).result_int(), c.status);
    }
  }
}

TEST_F(ServerTest, AWaitingHandlerHoldsUpOnlyItsOwnConnection) {
  tcp::socket blocked = Connect();
  Send(blocked, "GET /block HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 3; ++i) {
    tcp::socket other = Connect();
    Send(other, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Receive(other).result_int(), 200);
  }
  blockRelease.set_value();
  EXPECT_EQ(Receive(blocked).body(), "released");
  EXPECT_EQ(Receive(blocked).body(), "{\"status\":\"ok\"}\n");
}

TEST_F(ServerTest, ClientLeavingMidReplyEndsOnlyItsConnection) {
  {
    tcp::socket socket = Connect();
    Send(socket, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string start(64, '\0');
    asio::read(socket, asio::buffer(start));
    EXPECT_TRUE(start.starts_with("HTTP/1.1 200 OK\r\n"));
    socket.set_option(asio::socket_base::linger(true, 0));  // reset, not an orderly close
  }
  {
    tcp::socket socket = Connect();
    Send(socket, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  tcp::socket socket = Connect();
  Send(socket, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(Receive(socket).result_int(), 200);
}

// Only the header is ever sent: a server that waited for the body, or invited it, would answer
// nothing (or "100 Continue") before its body deadline.
TEST_F(ServerTest, ARequestWithoutTheTokenIsRefusedOnItsHeaderAndItsBodyNeverRead) {
  static const std::uint16_t port = [] {
    auto* router = MakeRouter();
    router->RequireBearerToken("s3cret");
    return ServeInBackground(router);
  }();
  ASSERT_NE(port, 0);
  const std::string_view cases[] = {
      "POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cre\r\nContent-Length: 1048576\r\n\r\n",
      "POST /size HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  for (std::string_view request : cases) {
    SCOPED_TRACE(request);
    tcp::socket socket = ConnectTo(port);
    Send(socket, request);
    Reply reply = Receive(socket);
    EXPECT_EQ(reply.result_int(), 401);
    EXPECT_EQ(reply.body(), "Unauthorized\n");
    EXPECT_EQ(Header(reply, "WWW-Authenticate"), "Bearer");
    EXPECT_EQ(Header(reply, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Header(reply, "Connection"), "close");
    EXPECT_EQ(ReadToEnd(socket), "");
  }

  tcp::socket socket = ConnectTo(port);
  Send(socket,
       "POST /size HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer s3cret\r\nExpect: 100-continue\r\n"
       "Content-Length: 3\r\n\r\n");
  std::string interim(25, '\0');
  asio::read(socket, asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  Send(socket, "abc");
  Reply reply = Receive(socket);
  EXPECT_EQ(reply.body(), "3 294");
  EXPECT_TRUE(reply.keep_alive());
}

// The path is known before the body: a scope's token is checked there, the router's is not.
TEST_F(ServerTest, AScopedPathIsCheckedAgainstItsOwnTokenOnItsHeader) {
  static const std::uint16_t port = [] {
    auto* router = MakeRouter();
    router->HandlePrefix("POST", "/scoped/",
                         [](const Request& request, Response& response) { response.body = request.body; });
    router->RequireBearerToken("api");
    router->AddScope(Scope{"/scoped", "player", false, {}});
    return ServeInBackground(router);
  }();
  ASSERT_NE(port, 0);
  {
    tcp::socket socket = ConnectTo(port);
    Send(socket,
         "POST /scoped/x?q HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer api\r\nExpect: 100-continue\r\n"
         "Content-Length: 3\r\n\r\n");
    Reply reply = Receive(socket);
    EXPECT_EQ(reply.result_int(), 401);
    EXPECT_EQ(ReadToEnd(socket), "");
  }
  tcp::socket socket = ConnectTo(port);
  Send(socket,
       "POST /scoped/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer player\r\nContent-Length: 3\r\n\r\nabc");
  Reply reply = Receive(socket);
  EXPECT_EQ(reply.result_int(), 200);
  EXPECT_EQ(reply.body(), "abc");
}

// With two connections allowed, a third client gets the place of the one the server closes: of
// those waiting on their client without a request in hand, kept-alive ones go first, then those
// with a header unfinished, each the longest waiting first. The other holder keeps its place.
TEST_F(ServerTest, AtTheCapANewcomerTakesThePlaceOfTheLongestIdleHolder) {
  enum class Holder { kKeptAlive, kMidHeader };
  struct Case {
    std::string_view name;
    Holder older;
    Holder newer;
    bool older_closed;
  };
  const Case cases[] = {
      {"two kept alive", Holder::kKeptAlive, Holder::kKeptAlive, true},
      {"two mid-header", Holder::kMidHeader, Holder::kMidHeader, true},
      {"kept alive, then mid-header", Holder::kKeptAlive, Holder::kMidHeader, true},
      {"mid-header, then kept alive", Holder::kMidHeader, Holder::kKeptAlive, false},
  };
  constexpr std::string_view kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  constexpr std::string_view kHeaderStart = "GET /health HTTP/1.1\r\nHost: x\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = ServeInBackground(MakeRouter(), /*cap=*/2);
    ASSERT_NE(port, 0);
    auto hold = [&](Holder holder) {
      tcp::socket socket = ConnectTo(port);
      if (holder == Holder::kMidHeader) {
        Send(socket, kHeaderStart);
      } else {
        Send(socket, kHealth);
        EXPECT_EQ(Receive(socket).result_int(), 200);
      }
      return socket;
    };
    tcp::socket older = hold(c.older);
    tcp::socket newer = hold(c.newer);

    tcp::socket newcomer = ConnectTo(port);
    Send(newcomer, kHealth);
    EXPECT_EQ(Receive(newcomer).result_int(), 200);

    tcp::socket& closed = c.older_closed ? older : newer;
    tcp::socket& kept = c.older_closed ? newer : older;
    Holder kept_holder = c.older_closed ? c.newer : c.older;
    EXPECT_EQ(ReadToEnd(closed), "");
    Send(kept, kept_holder == Holder::kMidHeader ? "\r\n" : kHealth);
    EXPECT_EQ(Receive(kept).result_int(), 200);
  }
}

TEST(ServerListen, RefusesBadAndTakenPorts) {
  struct Case {
    std::int64_t port;
    std::string_view error;
  };
  const Case cases[] = {
      {70000, "listen tcp: address 70000: invalid port"},
      {65536, "listen tcp: address 65536: invalid port"},
      {-1, "listen tcp: address -1: invalid port"},
  };
  for (const Case& c : cases) {
    common::Status status = ListenAndServe(c.port, Router{});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), c.error);
  }

  common::Result<Server> first = Server::Listen(0);
  ASSERT_TRUE(first) << first.error().Text();
  common::Result<Server> second = Server::Listen(first->Port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            fmt::format("listen tcp :{}: bind: address already in use", first->Port()));
}

}  // namespace
}  // namespace http
