#include "http/server.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/mutex.hpp"
#include "http/error_reply.hpp"
#include "http/handler_pool.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Request size limits. The largest real request is an SDP answer of a few kilobytes; these leave
// ample room for any client while capping what a stranger can make one connection hold. The
// header block is kept whole until it ends, the body as it arrives; neither is ever sized from
// what the client declares.
constexpr std::uint32_t kMaxHeaderBytes = 32 << 10;  // request line and every field
constexpr std::size_t kMaxFieldBytes = 8 << 10;      // one field's name and value
constexpr std::uint64_t kMaxBodyBytes = 1 << 20;

// Every wait on a client has a deadline, so a silent or slow client cannot hold a connection.
constexpr std::chrono::seconds kHeaderTimeout{10};  // the whole header, from accept or its first byte
constexpr std::chrono::seconds kIdleTimeout{10};    // the next request on a persistent connection
constexpr std::chrono::seconds kBodyTimeout{30};    // the whole body
constexpr std::chrono::seconds kWriteTimeout{30};   // the whole reply

// Connections may take a quarter of the descriptor limit, and never more than this: the rest stays
// for the peers' sockets and the encoder.
constexpr std::uint64_t kMaxConnections = 4096;
constexpr std::uint64_t kDescriptorShareForConnections = 4;

// Threads that read and write every connection; handlers run on a pool of their own, since one may
// wait for seconds (an encoder start). More handlers than this at once wait their turn.
constexpr unsigned kIoThreads = 2;
constexpr std::size_t kMaxHandlerThreads = 256;

// The slow lane's pool (a peer creation waits up to 5 s for ICE gathering): this many run at once
// and this many more wait, so a waiting one is answered within about two of those waits; beyond
// that a request is refused at once with 503 rather than queued for longer.
constexpr std::size_t kMaxSlowHandlerThreads = 256;
constexpr std::size_t kMaxSlowHandlersWaiting = 256;
constexpr int kServiceUnavailable = 503;

// What an idle persistent connection holds for the first bytes of its next request.
constexpr std::size_t kIdleReadBytes = 512;

// Accept failures from resource exhaustion clear only as other connections end: retry with a
// doubling delay, as Go's net/http does (5 ms up to 1 s), instead of spinning or giving up.
constexpr std::chrono::milliseconds kFirstAcceptRetryDelay{5};
constexpr std::chrono::milliseconds kMaxAcceptRetryDelay{1000};

// Closing a socket that still holds unread request bytes sends RST (RFC 1122 section 4.2.2.13),
// which can destroy the error reply before the client reads it. After an error reply the write
// side is shut and the close waits this long (Go's net/http rstAvoidanceDelay).
constexpr std::chrono::milliseconds kCloseAfterErrorDelay{500};

constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// Go prints system errors in lower case ("address already in use").
std::string SystemErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

boost::system::error_code ErrnoCode(int err) { return {err, boost::system::system_category()}; }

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

std::size_t CountFields(const Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count_if(
      headers.Fields(), [name](const Headers::Field& field) { return EqualFoldAscii(field.name, name); }));
}

// Chunked alone is the one transfer coding served (RFC 9112 sections 6.1 and 6.3). Any other
// leaves the body's end unknown, and beside a Content-Length or on HTTP/1.0 the ends a client and
// a proxy find may differ: a body taken for none would be read as the next request.
bool TransferEncodingServed(const Headers& headers, unsigned version) {
  std::size_t fields = CountFields(headers, "Transfer-Encoding");
  if (fields == 0) return true;
  return fields == 1 && version == 11 && !headers.Has("Content-Length") &&
         EqualFoldAscii(headers.Get("Transfer-Encoding"), "chunked");
}

// Parses one request straight into a Request, with the limits above: the header block and each
// field are bounded, and the body grows as it arrives up to its limit (a Content-Length beyond
// the limit fails before any of the body is read).
class RequestParser final : public beast::http::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kMaxHeaderBytes);
    body_limit(kMaxBodyBytes);
  }

  Request& Parsed() { return request_; }
  unsigned Version() const { return version_; }
  bool IsHead() const { return head_; }

  // RFC 9110 section 10.1.1: an HTTP/1.1 client waiting for leave to send its body.
  bool ExpectsContinue() const {
    return version_ == 11 && EqualFoldAscii(request_.headers.Get("Expect"), "100-continue");
  }

 private:
  void on_request_impl(beast::http::verb method, beast::string_view method_text, beast::string_view target,
                       int version, beast::error_code&) override {
    request_.method = std::string(method_text);
    request_.target = std::string(target);
    version_ = static_cast<unsigned>(version);
    head_ = method == beast::http::verb::head;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = beast::http::error::bad_method;
  }

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() + value.size() > kMaxFieldBytes) {
      ec = beast::http::error::header_limit;
      return;
    }
    request_.headers.Add(std::string_view(name.data(), name.size()), std::string(value));
  }

  // Refused before any of the body is read: framing the server cannot be sure of, and an HTTP/1.1
  // request without its one Host field (RFC 9112 section 3.2).
  void on_header_impl(beast::error_code& ec) override {
    if (!TransferEncodingServed(request_.headers, version_)) {
      ec = beast::http::error::bad_transfer_encoding;
    } else if (version_ == 11 && CountFields(request_.headers, "Host") != 1) {
      ec = beast::http::error::bad_value;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  Request request_;
  unsigned version_ = 11;
  bool head_ = false;
};

// Splits origin-form ("/p?q") or absolute-form ("http://host/p?q") targets (RFC 9112 section
// 3.2) into path and query. Other forms ("*", authority-form) are not served.
bool SplitTarget(Request& request) {
  std::string_view target = request.target;
  if (!target.starts_with('/')) {
    std::size_t scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    std::string_view rest = target.substr(scheme_end + 3);
    std::size_t path_start = rest.find_first_of("/?");
    target = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return true;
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

using BeastResponse = beast::http::response<beast::http::string_body>;

BeastResponse ToBeastResponse(Response&& response, unsigned version, bool keep_alive) {
  BeastResponse reply;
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

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category();
}

// The reply to a request that cannot be read, or "" when the connection just ends (the client
// left, went quiet past a deadline, or the socket failed).
std::string_view RejectionFor(const beast::error_code& ec) {
  if (ec == beast::http::error::end_of_stream || ec == beast::http::error::partial_message) return "";
  if (ec == beast::http::error::header_limit || ec == beast::http::error::buffer_overflow)
    return "431 Request Header Fields Too Large";
  if (ec == beast::http::error::body_limit) return "413 Payload Too Large";
  if (IsHttpParseError(ec)) return "400 Bad Request";
  return "";
}

// The connection cap for the process's descriptor limit (see kDescriptorShareForConnections).
std::uint64_t ConnectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<std::uint64_t>(limit.rlim_cur / kDescriptorShareForConnections, 1, kMaxConnections);
}

enum class AcceptFailure { kNone, kRetryNow, kRetryLater, kFatal };

// accept4(2): errors of the one pending connection are retried at once (the man page's advice
// for Linux); running out of descriptors, buffers or memory clears only with time.
AcceptFailure ClassifyAcceptErrno(int err) {
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::kNone;
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptFailure::kRetryNow;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::kRetryLater;
    default:
      return AcceptFailure::kFatal;
  }
}

class Listener;
class Connection;

// What a connection that holds no request waits for on its client, in the order such connections
// are closed to make room at the cap: its close after a reply that left the request unread, its
// next request on a persistent connection (from the moment its reply is on its way: the client
// may have it before the write's completion runs), the rest of a header (or its first byte).
enum class Wait { kClose, kNextRequest, kHeader };

// The connections waiting on their client with no request in hand, by Wait and then longest
// waiting first. Each connection adds and removes its own entry; the listener takes the first.
class WaitingConnections {
 public:
  struct Ticket {
    Wait wait;
    std::uint64_t serial;  // order of arrival
    auto operator<=>(const Ticket&) const = default;
  };
  struct Entry {
    Ticket ticket;
    std::shared_ptr<Connection> connection;
  };

  Ticket Add(Wait wait, std::weak_ptr<Connection> connection) EXCLUDES(mu_);
  void Remove(const Ticket& ticket) EXCLUDES(mu_);
  // The first connection still open, taken off the list; nothing when none is left.
  std::optional<Entry> TakeFirst() EXCLUDES(mu_);

 private:
  common::Mutex mu_;
  std::uint64_t nextSerial_ GUARDED_BY(mu_) = 0;
  std::map<Ticket, std::weak_ptr<Connection>> waiting_ GUARDED_BY(mu_);
};

WaitingConnections::Ticket WaitingConnections::Add(Wait wait, std::weak_ptr<Connection> connection) {
  common::MutexLock lock(mu_);
  Ticket ticket{wait, nextSerial_++};
  waiting_.emplace(ticket, std::move(connection));
  return ticket;
}

void WaitingConnections::Remove(const Ticket& ticket) {
  common::MutexLock lock(mu_);
  waiting_.erase(ticket);
}

std::optional<WaitingConnections::Entry> WaitingConnections::TakeFirst() {
  common::MutexLock lock(mu_);
  while (!waiting_.empty()) {
    auto first = waiting_.begin();
    Entry entry{first->first, first->second.lock()};
    waiting_.erase(first);
    if (entry.connection) return entry;
  }
  return std::nullopt;
}

// The handler pools of the two lanes (see Lane).
struct HandlerPools {
  std::shared_ptr<HandlerPool> shared;
  std::shared_ptr<HandlerPool> slow;

  HandlerPool& For(Lane lane) const { return lane == Lane::kSlow ? *slow : *shared; }
};

// One client connection: reads a request, has the handler pool run the router on it, writes the
// reply, and reads the next request only then, so replies leave in request order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<asio::io_context> io, std::shared_ptr<Listener> listener, const Router& router,
             HandlerPools pools);
  ~Connection();

  // Takes over the accepted descriptor; false when it cannot be registered (it is closed then).
  bool Adopt(int fd, const tcp& protocol);
  void Start() { ReadHeader(); }

  // On the connection's strand: closes the connection if it still waits as `ticket` says, else
  // tells the listener it found it busy.
  void Evict(const WaitingConnections::Ticket& ticket);
  auto Executor() { return stream_.get_executor(); }

 private:
  void AwaitNextRequest();
  void ReadHeader();
  void OnHeader(const beast::error_code& ec);
  void Refuse(Response&& refusal);
  void ReadBody();
  void OnBody(const beast::error_code& ec);
  void Dispatch();
  void WriteReply(Response&& response, unsigned version, bool head, bool keep_alive);
  void OnReplyWritten(const beast::error_code& ec, bool keep_alive);
  void EndAfterReadError(const beast::error_code& ec);
  void RejectAndClose(std::string_view status_line);
  void CloseAfterDelay();
  void BeginWait(Wait wait);
  void EndWait();

  // Declared first, destroyed last: the stream below must not outlive its I/O context.
  std::shared_ptr<asio::io_context> io_;
  std::shared_ptr<Listener> listener_;
  const Router& router_;
  HandlerPools pools_;
  beast::tcp_stream stream_;
  asio::steady_timer lingerTimer_;
  // Never more than a whole header: the read size shrinks as the buffer fills.
  beast::flat_buffer buffer_{kMaxHeaderBytes};
  std::optional<RequestParser> parser_;
  BeastResponse reply_;
  std::optional<beast::http::response_serializer<beast::http::string_body>> headerOnly_;
  std::string rejection_;
  // Set when a reply goes out before the request's body was read: the close then waits.
  bool requestLeftUnread_ = false;
  bool writing_ = false;  // a reply is on its way
  bool evicted_ = false;  // closed, or to close once its reply is written, to make room
  // Set while the connection waits on its client with no request in hand (see WaitingConnections).
  std::optional<WaitingConnections::Ticket> waiting_;
};

// The listening socket: accepts connections while fewer than the cap are open. At the cap a
// newcomer gets the place of the connection that has waited longest on its client with no request
// in hand (see WaitingConnections); with none such it waits in the kernel's backlog until one ends
// or starts to wait.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<asio::io_context> io)
      : io_(std::move(io)), acceptor_(*io_), strand_(asio::make_strand(*io_)), retryTimer_(strand_) {}

  tcp::acceptor& Acceptor() { return acceptor_; }
  std::uint16_t Port() const { return port_; }
  void SetBound(const tcp::endpoint& local) {
    port_ = local.port();
    protocol_ = local.protocol();
  }

  void LimitConnections(std::uint64_t cap) { capSet_ = cap; }
  common::Status Serve(const Router& router);

  // Called by each connection as it ends, from any thread.
  void ConnectionEnded();

  // Called by a connection, on its strand, as it starts and stops waiting on its client with no
  // request in hand.
  WaitingConnections::Ticket Waits(Wait wait, std::weak_ptr<Connection> connection);
  void StopsWaiting(const WaitingConnections::Ticket& ticket) { waiting_.Remove(ticket); }
  // Called by a connection asked to make room that had meanwhile gone on with a request.
  void EvictionRefused();

 private:
  void AcceptWhenReadable();
  void AcceptPending(const boost::system::error_code& ec);
  bool ConnectionPending();
  void MakeRoom();
  void StartConnection(int fd);
  void RetryAcceptLater(const boost::system::error_code& ec);
  void Fail(const boost::system::error_code& ec);
  void RunIo();

  // Declared first, destroyed last: the acceptor and the timer belong to this context.
  std::shared_ptr<asio::io_context> io_;
  tcp::acceptor acceptor_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer retryTimer_;
  std::uint16_t port_ = 0;
  tcp protocol_ = tcp::v6();
  const Router* router_ = nullptr;
  HandlerPools pools_;
  std::optional<std::uint64_t> capSet_;
  std::uint64_t cap_ = kMaxConnections;
  WaitingConnections waiting_;
  // The strand's own state.
  std::uint64_t open_ = 0;
  bool evicting_ = false;  // a connection has been asked to make room and has not yet ended
  std::chrono::milliseconds retryDelay_{0};
  // Set on the strand while a newcomer waits at the cap and the acceptor is left alone; read by
  // connections that start to wait, which then offer their place.
  std::atomic<bool> roomWanted_{false};
  // Set once serving has failed; the connections still open then end with the process.
  std::atomic<bool> failed_{false};
  std::optional<common::Status> failure_;
};

Connection::Connection(std::shared_ptr<asio::io_context> io, std::shared_ptr<Listener> listener,
                       const Router& router, HandlerPools pools)
    : io_(std::move(io)),
      listener_(std::move(listener)),
      router_(router),
      pools_(std::move(pools)),
      stream_(asio::make_strand(*io_)),
      lingerTimer_(stream_.get_executor()) {}

Connection::~Connection() {
  EndWait();
  listener_->ConnectionEnded();
}

bool Connection::Adopt(int fd, const tcp& protocol) {
  boost::system::error_code ec;
  stream_.socket().assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

void Connection::AwaitNextRequest() {
  if (buffer_.size() > 0) return ReadHeader();  // pipelined: the next request is already here
  // A connection waiting for its next request keeps only a small buffer.
  buffer_.shrink_to_fit();
  stream_.expires_after(kIdleTimeout);
  stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t read) {
                            self->EndWait();
                            if (ec) return;  // gone, idle past the deadline, or closed to make room
                            self->buffer_.commit(read);
                            self->ReadHeader();
                          });
}

void Connection::ReadHeader() {
  parser_.emplace();
  stream_.expires_after(kHeaderTimeout);
  BeginWait(Wait::kHeader);
  beast::http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(const beast::error_code& ec) {
  EndWait();
  if (ec) return EndAfterReadError(ec);
  // The path decides which token the request needs, so it is split before the check.
  if (!SplitTarget(parser_->Parsed())) return RejectAndClose("400 Bad Request");
  if (std::optional<Response> refusal = router_.RefuseUnauthorized(parser_->Parsed()))
    return Refuse(std::move(*refusal));
  if (!parser_->ExpectsContinue()) return ReadBody();
  // The body is always read, so tell the client to send it.
  stream_.expires_after(kWriteTimeout);
  asio::async_write(stream_, asio::buffer(kContinueReply),
                    [self = shared_from_this()](const beast::error_code& write_error, std::size_t) {
                      if (!write_error) self->ReadBody();
                    });
}

// A request refused on its header: neither invited nor read, its body costs the server nothing.
void Connection::Refuse(Response&& refusal) {
  unsigned version = parser_->Version();
  bool head = parser_->IsHead();
  parser_.reset();
  requestLeftUnread_ = true;
  WriteReply(std::move(refusal), version, head, /*keep_alive=*/false);
}

void Connection::ReadBody() {
  stream_.expires_after(kBodyTimeout);
  beast::http::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnBody(ec); });
}

void Connection::OnBody(const beast::error_code& ec) {
  if (ec) return EndAfterReadError(ec);
  Dispatch();
}

void Connection::Dispatch() {
  // Nothing is read while the handler runs, however long it takes.
  stream_.expires_never();
  unsigned version = parser_->Version();
  bool head = parser_->IsHead();
  bool keep_alive = parser_->keep_alive();
  HandlerPool& pool = pools_.For(router_.LaneOf(parser_->Parsed()));
  // Kept for the busy reply, which carries the path's scope headers as any other reply does.
  std::string path = parser_->Parsed().path;
  bool taken = pool.Run(
      [self = shared_from_this(), request = std::move(parser_->Parsed()), version, head, keep_alive] {
        std::optional<Response> response;
        try {
          response = self->router_.Dispatch(request);
        } catch (const std::exception& ex) {
          // A handler failed beyond a reply; only this connection is lost.
          common::Log("http: connection ended: {}", ex.what());
        }
        asio::post(self->stream_.get_executor(),
                   [self, response = std::move(response), version, head, keep_alive]() mutable {
                     if (response) self->WriteReply(std::move(*response), version, head, keep_alive);
                   });
      });
  parser_.reset();
  if (!taken) {
    Response busy;
    busy.headers.Set("Retry-After", "1");
    WriteError(busy, kServiceUnavailable, "too many requests of this kind in progress; retry later");
    router_.AddScopeHeaders(path, busy);
    WriteReply(std::move(busy), version, head, keep_alive);
  }
}

// Writes the reply; a HEAD reply (RFC 9110 section 9.3.2) carries the GET reply's header only.
void Connection::WriteReply(Response&& response, unsigned version, bool head, bool keep_alive) {
  reply_ = ToBeastResponse(std::move(response), version, keep_alive);
  stream_.expires_after(kWriteTimeout);
  writing_ = true;
  if (keep_alive) BeginWait(Wait::kNextRequest);
  auto written = [self = shared_from_this(), keep_alive](const beast::error_code& ec, std::size_t) {
    self->OnReplyWritten(ec, keep_alive);
  };
  if (head || reply_.body().empty()) {
    headerOnly_.emplace(reply_);
    beast::http::async_write_header(stream_, *headerOnly_, std::move(written));
  } else {
    beast::http::async_write(stream_, reply_, std::move(written));
  }
}

void Connection::OnReplyWritten(const beast::error_code& ec, bool keep_alive) {
  writing_ = false;
  headerOnly_.reset();
  reply_ = {};
  if (ec || evicted_) return;
  if (keep_alive) return AwaitNextRequest();
  if (requestLeftUnread_) return CloseAfterDelay();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void Connection::EndAfterReadError(const beast::error_code& ec) {
  std::string_view rejection = RejectionFor(ec);
  if (!rejection.empty()) RejectAndClose(rejection);
}

// Go-like reply to a request that cannot be served, then the connection ends.
void Connection::RejectAndClose(std::string_view status_line) {
  rejection_ =
      fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                  status_line, status_line);
  stream_.expires_after(kWriteTimeout);
  asio::async_write(
      stream_, asio::buffer(rejection_),
      [self = shared_from_this()](const beast::error_code&, std::size_t) { self->CloseAfterDelay(); });
}

// Shuts the write side, then closes after kCloseAfterErrorDelay, or sooner to make room.
void Connection::CloseAfterDelay() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  BeginWait(Wait::kClose);
  lingerTimer_.expires_after(kCloseAfterErrorDelay);
  lingerTimer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->EndWait(); });
}

void Connection::BeginWait(Wait wait) {
  EndWait();
  waiting_ = listener_->Waits(wait, weak_from_this());
}

void Connection::EndWait() {
  if (!waiting_) return;
  listener_->StopsWaiting(*waiting_);
  waiting_.reset();
}

void Connection::Evict(const WaitingConnections::Ticket& ticket) {
  if (waiting_ != ticket) return listener_->EvictionRefused();
  waiting_.reset();  // the listener took it off the list
  evicted_ = true;
  if (writing_) return;  // the reply goes out whole, then the connection ends
  lingerTimer_.cancel();
  stream_.close();
}

common::Status Listener::Serve(const Router& router) {
  common::Result<std::shared_ptr<HandlerPool>> shared = HandlerPool::Start(kMaxHandlerThreads);
  if (!shared) return std::unexpected(shared.error());
  common::Result<std::shared_ptr<HandlerPool>> slow =
      HandlerPool::Start(kMaxSlowHandlerThreads, kMaxSlowHandlersWaiting);
  if (!slow) return std::unexpected(slow.error());
  router_ = &router;
  pools_ = {std::move(*shared), std::move(*slow)};
  cap_ = capSet_.value_or(ConnectionCap());
  boost::system::error_code ec;
  acceptor_.non_blocking(true, ec);
  if (ec) return common::Fail(fmt::format("accept tcp :{}: {}", port_, SystemErrorText(ec)));

  // Keeps the I/O threads running while every connection waits on a handler and accepting pauses.
  auto work = asio::make_work_guard(*io_);
  asio::post(strand_, [self = shared_from_this()] { self->AcceptWhenReadable(); });
  std::vector<std::thread> extra;
  try {
    while (extra.size() + 1 < kIoThreads) extra.emplace_back([self = shared_from_this()] { self->RunIo(); });
  } catch (const std::system_error& ex) {
    io_->stop();
    for (std::thread& thread : extra) thread.join();
    return common::Fail(fmt::format("cannot start HTTP I/O thread: {}", ex.what()));
  }
  RunIo();
  for (std::thread& thread : extra) thread.join();
  return failure_.value_or(common::Fail("HTTP server stopped"));
}

void Listener::RunIo() {
  for (;;) {
    try {
      io_->run();
      return;
    } catch (const std::exception& ex) {
      // The library failed beyond an error code (e.g. out of memory); only that connection is lost.
      common::Log("http: connection ended: {}", ex.what());
    }
  }
}

void Listener::AcceptWhenReadable() {
  acceptor_.async_wait(
      tcp::acceptor::wait_read,
      asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->AcceptPending(ec);
      }));
}

// Accepts what is pending, each socket close-on-exec from the start (accept4), so a child started
// meanwhile never inherits one.
void Listener::AcceptPending(const boost::system::error_code& ec) {
  if (ec) return Fail(ec);
  while (open_ < cap_) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      retryDelay_ = retryDelay_.zero();
      StartConnection(fd);
      continue;
    }
    int err = errno;
    switch (ClassifyAcceptErrno(err)) {
      case AcceptFailure::kNone:
        return AcceptWhenReadable();
      case AcceptFailure::kRetryNow:
        continue;
      case AcceptFailure::kRetryLater:
        return RetryAcceptLater(ErrnoCode(err));
      case AcceptFailure::kFatal:
        return Fail(ErrnoCode(err));
    }
  }
  // At the cap. The acceptor's readiness can outlive the connection that raised it, so a
  // newcomer's place is made only for one that is there.
  if (ConnectionPending()) return MakeRoom();
  AcceptWhenReadable();
}

bool Listener::ConnectionPending() {
  pollfd listening{acceptor_.native_handle(), POLLIN, 0};
  return ::poll(&listening, 1, 0) > 0 && (listening.revents & POLLIN) != 0;
}

void Listener::StartConnection(int fd) {
  ++open_;  // before the connection exists: its end counts down
  auto connection = std::make_shared<Connection>(io_, shared_from_this(), *router_, pools_);
  if (connection->Adopt(fd, protocol_)) connection->Start();
}

void Listener::RetryAcceptLater(const boost::system::error_code& ec) {
  retryDelay_ = std::min(retryDelay_ == retryDelay_.zero() ? kFirstAcceptRetryDelay : 2 * retryDelay_,
                         kMaxAcceptRetryDelay);
  common::Log("http: Accept error: {}; retrying in {}ms", SystemErrorText(ec), retryDelay_.count());
  retryTimer_.expires_after(retryDelay_);
  retryTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& wait_error) {
    if (!wait_error) self->AcceptWhenReadable();
  });
}

// Idle holders must not lock out the clients that come to be served: a newcomer at the cap takes
// the place of the connection that has waited longest on its client without a request in hand
// (WaitingConnections' order). Until that one ends, or while none waits so, the acceptor is left
// alone.
void Listener::MakeRoom() {
  roomWanted_.store(true, std::memory_order_release);
  if (evicting_) return;
  std::optional<WaitingConnections::Entry> first = waiting_.TakeFirst();
  if (!first) return;  // room comes when a connection ends or starts to wait
  evicting_ = true;
  auto executor = first->connection->Executor();
  asio::post(executor, [entry = std::move(*first)] { entry.connection->Evict(entry.ticket); });
}

WaitingConnections::Ticket Listener::Waits(Wait wait, std::weak_ptr<Connection> connection) {
  WaitingConnections::Ticket ticket = waiting_.Add(wait, std::move(connection));
  if (roomWanted_.load(std::memory_order_acquire)) {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->roomWanted_.load(std::memory_order_relaxed)) self->MakeRoom();
    });
  }
  return ticket;
}

void Listener::EvictionRefused() {
  asio::post(strand_, [self = shared_from_this()] {
    self->evicting_ = false;
    if (self->roomWanted_.load(std::memory_order_relaxed)) self->MakeRoom();
  });
}

void Listener::ConnectionEnded() {
  if (failed_.load(std::memory_order_acquire)) return;
  asio::post(strand_, [self = shared_from_this()] {
    --self->open_;
    self->evicting_ = false;
    if (!self->roomWanted_.exchange(false, std::memory_order_acq_rel)) return;
    self->AcceptPending({});
  });
}

void Listener::Fail(const boost::system::error_code& ec) {
  failure_ = common::Fail(fmt::format("accept tcp :{}: {}", port_, SystemErrorText(ec)));
  failed_.store(true, std::memory_order_release);
  io_->stop();
}

// A listening socket that is close-on-exec from the start, or -1 with errno set.
int OpenListeningSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Opens the acceptor on the IPv6 wildcard accepting IPv4 too, or on IPv4 where IPv6 is unavailable.
boost::system::error_code OpenDualStack(tcp::acceptor& acceptor, tcp& protocol) {
  boost::system::error_code ec;
  for (tcp candidate : {tcp::v6(), tcp::v4()}) {
    int fd = OpenListeningSocket(candidate.family());
    if (fd < 0) {
      ec = ErrnoCode(errno);
      continue;
    }
    acceptor.assign(candidate, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    if (candidate == tcp::v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      protocol = candidate;
      return ec;
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  return ec;
}

}  // namespace

struct Server::State {
  std::shared_ptr<Listener> listener;
};

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::Port() const { return state_->listener->Port(); }

void Server::LimitConnections(std::uint64_t cap) { state_->listener->LimitConnections(cap); }

common::Result<Server> Server::Listen(std::int64_t port) {
  if (port < 0 || port > 65535)
    return common::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  auto fail = [port](std::string_view step, const boost::system::error_code& ec) {
    return common::Fail(fmt::format("listen tcp :{}: {}: {}", port, step, SystemErrorText(ec)));
  };
  auto state = std::make_unique<State>();
  try {
    // The context's descriptors (epoll, eventfd, timerfd) are opened here.
    state->listener = std::make_shared<Listener>(std::make_shared<asio::io_context>());
  } catch (const boost::system::system_error& ex) {
    return fail("event loop", ex.code());
  }
  tcp::acceptor& acceptor = state->listener->Acceptor();
  tcp protocol = tcp::v6();
  if (boost::system::error_code ec = OpenDualStack(acceptor, protocol)) return fail("socket", ec);
  boost::system::error_code ec;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  acceptor.bind(tcp::endpoint(protocol, static_cast<std::uint16_t>(port)), ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return fail("getsockname", ec);
  state->listener->SetBound(local);
  return Server(std::move(state));
}

common::Status Server::Serve(const Router& router) { return state_->listener->Serve(router); }

common::Status ListenAndServe(std::int64_t port, const Router& router) {
  common::Result<Server> server = Server::Listen(port);
  if (!server) return std::unexpected(server.error());
  return server->Serve(router);
}

}  // namespace http
