#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "common/token_bucket.hpp"
#include "rtc/pc/in_flight_limit.hpp"
#include "rtc/pc/own_addresses.hpp"

namespace rtc::pc {

// The one io_context that drives every connection's sockets and timers, on a small thread pool,
// with what all those connections share: the registry of the process's own UDP ports, the bound
// on multicast DNS lookups in flight and the budget of unauthenticated STUN answers.
class EventLoop {
 public:
  explicit EventLoop(unsigned threads = 2);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Lookups in flight across every connection; each opens two sockets.
  static constexpr std::size_t kMaxMdnsLookups = 64;
  // Error answers to STUN requests that fail authentication, across every connection. Each goes
  // to whatever source address the request names, at 2.4 times the size of a bare request, so
  // unbounded they reflect a flood at a third party; honest ICE agents always authenticate and
  // never need one. This many a second still answers the odd stray check.
  static constexpr double kUnauthenticatedStunRepliesPerSecond = 100;

  boost::asio::io_context& Context() { return context_; }
  const std::shared_ptr<OwnAddresses>& OwnSockets() const { return ownSockets_; }
  const std::shared_ptr<InFlightLimit>& MdnsLookups() const { return mdnsLookups_; }
  const std::shared_ptr<common::SharedTokenBucket>& UnauthenticatedStunReplies() const {
    return unauthenticatedStunReplies_;
  }

 private:
  const std::shared_ptr<OwnAddresses> ownSockets_ = OwnAddresses::Create();
  const std::shared_ptr<InFlightLimit> mdnsLookups_ = InFlightLimit::Create(kMaxMdnsLookups);
  const std::shared_ptr<common::SharedTokenBucket> unauthenticatedStunReplies_ =
      std::make_shared<common::SharedTokenBucket>(kUnauthenticatedStunRepliesPerSecond,
                                                  kUnauthenticatedStunRepliesPerSecond);
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace rtc::pc
