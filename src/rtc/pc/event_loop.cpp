#include "rtc/pc/event_loop.hpp"

namespace rtc::pc {

EventLoop::EventLoop(unsigned threads) : work_(boost::asio::make_work_guard(context_)) {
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
