#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "rtc/pc/in_flight_limit.hpp"
#include "rtc/pc/own_addresses.hpp"

namespace rtc::pc {

// The one io_context that drives every connection's sockets and timers, on a small thread pool,
// with what all those connections share: the registry of the process's own UDP ports and the
// bound on multicast DNS lookups in flight.
class EventLoop {
 public:
  explicit EventLoop(unsigned threads = 2);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Lookups in flight across every connection; each opens two sockets.
  static constexpr std::size_t kMaxMdnsLookups = 64;

  boost::asio::io_context& Context() { return context_; }
  const std::shared_ptr<OwnAddresses>& OwnSockets() const { return ownSockets_; }
  const std::shared_ptr<InFlightLimit>& MdnsLookups() const { return mdnsLookups_; }

 private:
  const std::shared_ptr<OwnAddresses> ownSockets_ = OwnAddresses::Create();
  const std::shared_ptr<InFlightLimit> mdnsLookups_ = InFlightLimit::Create(kMaxMdnsLookups);
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace rtc::pc
