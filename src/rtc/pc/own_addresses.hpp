#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "common/mutex.hpp"

namespace rtc::pc {

// 127.0.0.0/8, ::1, the unspecified addresses (a datagram sent there arrives locally) and the
// addresses of this machine's interfaces, IPv4-mapped IPv6 forms included.
bool IsThisMachine(const boost::asio::ip::address& address,
                   std::span<const boost::asio::ip::address> interfaces);

// True when a datagram sent to `candidate` could reach one of this process's own UDP sockets: the
// port is one of `ownPorts` and the address is this machine. The bound address of the own socket
// does not matter: a loopback or wildcard name may still reach it, and dropping one honest
// candidate of a viewer on this machine that shares a port number costs less than a reflection.
bool NamesOwnSocket(const boost::asio::ip::udp::endpoint& candidate, std::span<const std::uint16_t> ownPorts,
                    std::span<const boost::asio::ip::address> interfaces);

// The UDP ports this process listens on: every socket the WebRTC layer binds, plus what the
// application adds (its ingest ports). Remote candidates that name one of them are never used,
// so no viewer can make the service send checks or media to itself. Thread-safe.
class OwnAddresses : public std::enable_shared_from_this<OwnAddresses> {
 public:
  // Keeps a port registered until it is dropped.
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
    Registration(std::shared_ptr<OwnAddresses> owner, std::uint16_t port)
        : owner_(std::move(owner)), port_(port) {}
    void Release();

    std::shared_ptr<OwnAddresses> owner_;
    std::uint16_t port_ = 0;
  };

  static std::shared_ptr<OwnAddresses> Create();

  [[nodiscard]] Registration Register(std::uint16_t port);
  // For sockets that live as long as the process.
  void RegisterForever(std::uint16_t port);

  // Whether `candidate` names one of the registered ports on this machine. Reads the interface
  // addresses only when the port matches, which an honest candidate almost never does; when they
  // cannot be read, a matching port is enough.
  bool Names(const boost::asio::ip::udp::endpoint& candidate) const;

 private:
  OwnAddresses() = default;
  void Add(std::uint16_t port);
  void Remove(std::uint16_t port);

  mutable common::Mutex mu_;
  std::unordered_map<std::uint16_t, std::size_t> ports_ GUARDED_BY(mu_);  // port -> sockets bound to it
};

}  // namespace rtc::pc
