#include "sidecar/heap_trim.hpp"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>

namespace sidecar {

void releaseFreeHeapPages() { ::malloc_trim(0); }

HeapTrimmer::HeapTrimmer(std::chrono::steady_clock::duration delay, std::function<void()> trim)
    : delay_(delay), due_(std::make_shared<Due>()) {
  due_->trim = std::move(trim);
}

void HeapTrimmer::Request(boost::asio::io_context& context) {
  if (due_->pending.exchange(true, std::memory_order_acq_rel)) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(context, delay_);
  timer->async_wait([timer, due = due_](const boost::system::error_code& error) {
    // Cleared first: what is freed while this trim runs asks for the next one.
    due->pending.store(false, std::memory_order_release);
    if (!error) due->trim();
  });
}

}  // namespace sidecar
