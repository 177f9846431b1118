#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "http/router.hpp"

namespace http {

// An HTTP/1.0 and HTTP/1.1 server on one listening TCP socket, asynchronous on a small fixed set
// of I/O threads. Each connection reads its requests one after another (persistent connections,
// pipelining allowed); the router runs on a separate pool of handler threads, so a handler that
// waits does not hold up other connections, and the reply is written before the next request is
// read. Routes on the slow lane (see Lane) run on a bounded pool of their own, so they never hold
// up the others; while it is full (256 running, 256 waiting) such a request is answered 503 with
// "Retry-After: 1" at once. Bounded against strangers:
// - the header block must arrive within a deadline, and a persistent connection may wait only so
//   long for its next request; a connection past either deadline is closed without a reply;
// - a header field or header block over its size limit is answered 431, a body over its limit
//   413 (a Content-Length over the limit before any of the body is read), and the connection
//   closed;
// - at most a quarter of the descriptor limit (and at most a fixed number) of connections are
//   open at once. At that cap a newcomer takes the place of the connection that has waited
//   longest on its client without a request in hand (kept alive between requests, or its header
//   unfinished); only while every connection has a request in hand does it wait in the kernel's
//   backlog.
// A malformed request, including any Transfer-Encoding but chunked alone and an HTTP/1.1 request
// without exactly one Host field, is answered with 400 and the connection closed; a client that
// has gone away just ends its connection. The router's bearer tokens are checked once the header is
// whole: a request without it gets the router's 401 and the connection closes, its body neither
// invited (no 100 Continue) nor read. Every socket is close-on-exec.
class Server {
 public:
  // Opens the listening socket for ":port", that is all interfaces: the IPv6 wildcard address
  // accepting IPv4 too, or the IPv4 wildcard where IPv6 is unavailable. Port 0 lets the system
  // choose. Errors read like "listen tcp :9800: bind: address already in use".
  static common::Result<Server> Listen(std::int64_t port);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The bound port (the system's choice when Listen was given 0).
  std::uint16_t Port() const;

  // Caps open connections at `cap` instead of the share of the descriptor limit; tests want a
  // small one. Takes effect when Serve starts.
  void LimitConnections(std::uint64_t cap);

  // Accepts and serves connections until accepting fails, and returns only then; fails at once
  // when its threads cannot be started. `router` is used by every handler thread and must outlive
  // them all (in practice, the process).
  common::Status Serve(const Router& router);

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Listen(port) then Serve(router): returns only with an error.
common::Status ListenAndServe(std::int64_t port, const Router& router);

}  // namespace http
