#include "http/server.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <thread>

#include "common/log.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Header block limit: large enough for any browser or tool, small enough that one client cannot
// make the server hold an unbounded header (Go's net/http DefaultMaxHeaderBytes, 1 MiB).
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

// No limit on a request body. Boost 1.74's parser rejects every Content-Length body when the limit
// is boost::none (boostorg/beast#2070, fixed in 1.75), so the limit is the largest length instead.
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();

// Accept failures from resource exhaustion clear only as other connections end: retry with a
// doubling delay, as Go's net/http does (5 ms up to 1 s), instead of spinning or giving up.
constexpr std::chrono::milliseconds kFirstAcceptRetryDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptRetryDelay{1000};

// Closing a socket that still holds unread request bytes sends RST (RFC 1122 section 4.2.2.13),
// which can destroy the error reply before the client reads it. After an error reply the write
// side is shut and the close waits this long (Go's net/http rstAvoidanceDelay).
constexpr std::chrono::milliseconds kCloseAfterErrorDelay{500};

using BeastRequest = beast::http::request<beast::http::string_body>;

// Go prints system errors in lower case ("address already in use").
std::string SystemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == boost::system::errc::too_many_files_open_in_system;
}

// RFC 9110 section 5.6.7 IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// Splits origin-form ("/p?q") or absolute-form ("http://host/p?q") targets (RFC 9112 section
// 3.2). Other forms ("*", authority-form) are not served.
// Takes the body out of `message`; its header stays for the reply.
std::optional<Request> ToRequest(BeastRequest& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  std::string_view target = request.target;
  if (!target.starts_with('/')) {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = std::move(message.body());
  return request;
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A header value must not end the header line early (RFC 9110 section 5.5).
std::string SingleLine(std::string_view value) {
  std::string line(value);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return line;
}

bool IsFramingField(std::string_view name) {
  return EqualFoldAscii(name, "Content-Length") || EqualFoldAscii(name, "Transfer-Encoding") ||
         EqualFoldAscii(name, "Connection");
}

beast::http::response<beast::http::string_body> ToBeastResponse(Response&& response, unsigned version,
                                                                bool keep_alive) {
  beast::http::response<beast::http::string_body> reply;
  reply.version(version);
  int status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  reply.result(static_cast<unsigned>(status));
  if (beast::http::int_to_status(static_cast<unsigned>(status)) == beast::http::status::unknown) {
    reply.reason(fmt::format("status code {}", status));
  }
  for (const Headers::Field& field : response.headers.Fields()) {
    if (!IsFramingField(field.name)) reply.insert(field.name, SingleLine(field.value));
  }
  if (reply.find(beast::http::field::date) == reply.end()) {
    reply.set(beast::http::field::date, HttpDate(std::chrono::system_clock::now()));
  }
  if (BodyAllowed(status)) {
    reply.content_length(response.body.size());
    reply.body() = std::move(response.body);
  }
  reply.keep_alive(keep_alive);
  return reply;
}

// Writes the reply; a HEAD reply (RFC 9110 section 9.3.2) carries the GET reply's header only.
bool WriteResponse(tcp::socket& socket, Response&& response, const BeastRequest& message, bool keep_alive) {
  auto reply = ToBeastResponse(std::move(response), message.version(), keep_alive);
  beast::error_code ec;
  if (message.method() == beast::http::verb::head || reply.body().empty()) {
    beast::http::response_serializer<beast::http::string_body> serializer(reply);
    beast::http::write_header(socket, serializer, ec);
  } else {
    beast::http::write(socket, reply, ec);
  }
  return !ec;
}

// Go-like reply to a request that cannot be served, then the connection ends.
void RejectAndClose(tcp::socket& socket, std::string_view status_line) {
  std::string reply =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                  status_line, status_line);
  beast::error_code ec;
  asio::write(socket, asio::buffer(reply), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  std::this_thread::sleep_for(kCloseAfterErrorDelay);
}

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category();
}

// Handles a failed read: a clean or abrupt end of the connection is quiet, a malformed request
// gets a reply.
void EndAfterReadError(tcp::socket& socket, const beast::error_code& ec) {
  if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) return;
  if (ec == beast::http::error::header_limit)
    return RejectAndClose(socket, "431 Request Header Fields Too Large");
  if (IsHttpParseError(ec)) RejectAndClose(socket, "400 Bad Request");
}

bool ExpectsContinue(const beast::http::request_parser<beast::http::string_body>& parser) {
  const auto& header = parser.get();
  return header.version() == 11 && beast::iequals(header[beast::http::field::expect], "100-continue");
}

// Reads, dispatches and answers one request. Returns whether the connection stays open.
bool ServeOneRequest(tcp::socket& socket, beast::flat_buffer& buffer, const Router& router) {
  beast::http::request_parser<beast::http::string_body> parser;
  parser.body_limit(kNoBodyLimit);
  parser.header_limit(kMaxHeaderBytes);
  beast::error_code ec;
  beast::http::read_header(socket, buffer, parser, ec);
  if (ec) {
    EndAfterReadError(socket, ec);
    return false;
  }
  if (ExpectsContinue(parser)) {
    // RFC 9110 section 10.1.1: the body is always read, so tell the client to send it.
    asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    if (ec) return false;
  }
  beast::http::read(socket, buffer, parser, ec);
  if (ec) {
    EndAfterReadError(socket, ec);
    return false;
  }
  BeastRequest message = parser.release();
  bool keep_alive = message.keep_alive();
  std::optional<Request> request = ToRequest(message);
  if (!request) {
    RejectAndClose(socket, "400 Bad Request");
    return false;
  }
  Response response = router.Dispatch(*request);
  if (!WriteResponse(socket, std::move(response), message, keep_alive)) return false;
  if (!keep_alive) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    return false;
  }
  return true;
}

void ServeConnection(tcp::socket socket, const Router& router) {
  try {
    beast::flat_buffer buffer;
    while (ServeOneRequest(socket, buffer, router)) {
    }
  } catch (const std::exception& ex) {
    // A handler or the library failed beyond a reply; only this connection is lost.
    common::Log("http: connection ended: {}", ex.what());
  }
}

}  // namespace

struct Server::State {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  tcp::acceptor acceptor{*io};
  std::uint16_t port = 0;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::Port() const { return state_->port; }

common::Result<Server> Server::Listen(std::int64_t port) {
  if (port < 0 || port > 65535)
    return common::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  auto state = std::make_unique<State>();
  auto fail = [port](std::string_view step, const boost::system::error_code& ec) {
    return common::Fail(fmt::format("listen tcp :{}: {}: {}", port, step, SystemErrorText(ec)));
  };
  auto wanted = static_cast<std::uint16_t>(port);
  tcp::endpoint endpoint(tcp::v6(), wanted);
  boost::system::error_code ec;
  state->acceptor.open(tcp::v6(), ec);
  if (!ec) state->acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    state->acceptor.close(ec);
    endpoint = tcp::endpoint(tcp::v4(), wanted);
    state->acceptor.open(tcp::v4(), ec);
    if (ec) return fail("socket", ec);
  }
  state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return fail("getsockname", ec);
  return Server(std::move(state));
}

common::Status Server::Serve(const Router& router) {
  std::chrono::milliseconds retry_delay{0};
  for (;;) {
    tcp::socket socket(*state_->io);
    boost::system::error_code ec;
    state_->acceptor.accept(socket, ec);
    if (ec && IsTemporaryAcceptError(ec)) {
      retry_delay = std::min(retry_delay == retry_delay.zero() ? kFirstAcceptRetryDelay : 2 * retry_delay,
                             kMaxAcceptRetryDelay);
      common::Log("http: Accept error: {}; retrying in {}ms", SystemErrorText(ec), retry_delay.count());
      std::this_thread::sleep_for(retry_delay);
      continue;
    }
    if (ec) return common::Fail(fmt::format("accept tcp :{}: {}", state_->port, SystemErrorText(ec)));
    retry_delay = retry_delay.zero();
    try {
      // The thread shares the I/O context, so the socket stays valid even if this Server goes.
      std::thread([io = state_->io, socket = std::move(socket), &router]() mutable {
        ServeConnection(std::move(socket), router);
      }).detach();
    } catch (const std::system_error& ex) {
      common::Log("http: cannot start connection thread: {}", ex.what());
    }
  }
}

common::Status ListenAndServe(std::int64_t port, const Router& router) {
  common::Result<Server> server = Server::Listen(port);
  if (!server) return std::unexpected(server.error());
  return server->Serve(router);
}

}  // namespace http
