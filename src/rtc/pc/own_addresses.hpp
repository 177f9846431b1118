#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>  // unordered_multimap

#include "common/mutex.hpp"

namespace rtc::pc {

// 127.0.0.0/8, ::1, the unspecified addresses (a datagram sent there arrives locally) and the
// addresses of this machine's interfaces, IPv4-mapped IPv6 forms included.
bool IsThisMachine(const boost::asio::ip::address& address,
                   std::span<const boost::asio::ip::address> interfaces);

// One UDP socket of this process: the address it is bound to (maybe the unspecified one) and its
// port.
using OwnSocket = boost::asio::ip::udp::endpoint;

// True when a datagram sent to `candidate` (or received from it) could be one of this process's
// own UDP sockets: the port is the socket's and the address is one the kernel delivers there. A
// socket bound to one address gets only what is sent to that address; a wildcard-bound one gets
// whatever is sent to any name of this machine; an unspecified candidate address arrives locally
// and may reach either.
bool NamesOwnSocket(const boost::asio::ip::udp::endpoint& candidate, std::span<const OwnSocket> ownSockets,
                    std::span<const boost::asio::ip::address> interfaces);

// The UDP sockets this process listens on: every socket the WebRTC layer binds, plus what the
// application adds (its ingest sockets). Remote candidates that name one of them are never used,
// so no viewer can make the service send checks or media to itself. Thread-safe.
class OwnAddresses : public std::enable_shared_from_this<OwnAddresses> {
 public:
  // Keeps a socket registered until it is dropped.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class OwnAddresses;
    Registration(std::shared_ptr<OwnAddresses> owner, OwnSocket socket)
        : owner_(std::move(owner)), socket_(std::move(socket)) {}
    void Release();

    std::shared_ptr<OwnAddresses> owner_;
    OwnSocket socket_;
  };

  static std::shared_ptr<OwnAddresses> Create();

  // `bound` is the socket's local endpoint as bound.
  [[nodiscard]] Registration Register(const OwnSocket& bound);
  // For sockets that live as long as the process.
  void RegisterForever(const OwnSocket& bound);

  // Whether `candidate` names one of the registered sockets. Reads the interface addresses only
  // when a wildcard-bound socket has the candidate's port, which an honest candidate almost never
  // does; when they cannot be read, that port is taken as ours on every address.
  bool Names(const boost::asio::ip::udp::endpoint& candidate) const;

 private:
  OwnAddresses() = default;
  void Add(const OwnSocket& socket);
  void Remove(const OwnSocket& socket);

  mutable common::Mutex mu_;
  // port -> the addresses its sockets are bound to, one entry per socket
  std::unordered_multimap<std::uint16_t, boost::asio::ip::address> sockets_ GUARDED_BY(mu_);
};

}  // namespace rtc::pc
