#include "rtc/pc/event_loop.hpp"

#include <boost/asio/steady_timer.hpp>

namespace rtc::pc {

EventLoop::EventLoop(unsigned threads) : work_(boost::asio::make_work_guard(context_)) {
  // The first timer opens the reactor's descriptors. Done here, a descriptor shortage shows at
  // start-up instead of throwing inside whichever peer creation first needs a timer.
  { boost::asio::steady_timer reactorNow(context_); }
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

EventLoop::~EventLoop() {
  work_.reset();
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace rtc::pc
