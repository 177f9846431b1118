#include "rtc/pc/event_loop.hpp"

#include <boost/asio/steady_timer.hpp>

namespace rtc::pc {

EventLoop::EventLoop(unsigned threads) {
  if (threads == 0) threads = 1;
  contexts_.reserve(threads);
  work_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    // One thread runs each context: the hint lets it keep its own continuations thread-local.
    auto& context = *contexts_.emplace_back(std::make_unique<boost::asio::io_context>(1));
    work_.push_back(boost::asio::make_work_guard(context));
    // The first timer opens the reactor's descriptors. Done here, a descriptor shortage shows at
    // start-up instead of throwing inside whichever peer creation first needs a timer.
    boost::asio::steady_timer reactorNow(context);
  }
  threads_.reserve(threads);
  for (auto& context : contexts_) threads_.emplace_back([&context = *context] { context.run(); });
}

EventLoop::~EventLoop() {
  work_.clear();
  for (auto& context : contexts_) context->stop();
  for (auto& t : threads_) t.join();
}

boost::asio::io_context& EventLoop::NextContext() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

}  // namespace rtc::pc
