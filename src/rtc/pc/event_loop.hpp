#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "rtc/pc/in_flight_limit.hpp"
#include "rtc/pc/own_addresses.hpp"

namespace rtc::pc {

// The io_contexts that drive every connection's sockets and timers, one per thread, with what
// all those connections share: the registry of the process's own UDP ports and the bound on
// multicast DNS lookups in flight.
//
// One context per thread rather than one context on a pool: each connection lives on one thread,
// which waits in epoll itself, so a timer or a datagram never costs a hand-over (a condition
// variable signal and a second wake-up) between the pool's threads.
class EventLoop {
 public:
  explicit EventLoop(unsigned threads = 2);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Lookups in flight across every connection; each opens two sockets.
  static constexpr std::size_t kMaxMdnsLookups = 64;

  // The first thread's context, for work of its own.
  boost::asio::io_context& Context() { return *contexts_.front(); }
  // The context for a new connection: the threads' in turn.
  boost::asio::io_context& NextContext();
  const std::shared_ptr<OwnAddresses>& OwnSockets() const { return ownSockets_; }
  const std::shared_ptr<InFlightLimit>& MdnsLookups() const { return mdnsLookups_; }

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  const std::shared_ptr<OwnAddresses> ownSockets_ = OwnAddresses::Create();
  const std::shared_ptr<InFlightLimit> mdnsLookups_ = InFlightLimit::Create(kMaxMdnsLookups);
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace rtc::pc
