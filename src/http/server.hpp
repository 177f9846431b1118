#pragma once

#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "http/router.hpp"

namespace http {

// An HTTP/1.0 and HTTP/1.1 server on one listening TCP socket. Each accepted connection gets a
// thread of its own that reads requests one after another (persistent connections, pipelining
// allowed), hands each to the router and writes its reply. No time limits and no body size limit
// are imposed; a malformed request is answered with 400 and the connection closed; a client that
// has gone away just ends its connection.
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

  // Accepts and serves connections until accepting fails, and returns only then. `router` is
  // used by every connection thread and must outlive them all (in practice, the process).
  common::Status Serve(const Router& router);

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// Listen(port) then Serve(router): returns only with an error.
common::Status ListenAndServe(std::int64_t port, const Router& router);

}  // namespace http
