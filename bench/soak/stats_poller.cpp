#include "stats_poller.hpp"

#include "http_client.hpp"

namespace soak {

StatsPoller::StatsPoller(std::uint16_t port, std::chrono::milliseconds interval)
    : port_(port), interval_(interval), thread_([this] { Run(); }) {}

void StatsPoller::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

LatencySummary StatsPoller::Latencies() const {
  std::lock_guard lock(mu_);
  return Summarise(latencies_);
}

void StatsPoller::Run() {
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    const auto sent = std::chrono::steady_clock::now();
    auto reply = fanout::HttpRequest(port_, "GET", "/stats");
    const auto took = std::chrono::steady_clock::now() - sent;
    if (!reply || reply->status != 200) {
      ++unanswered_;
    } else {
      std::lock_guard lock(mu_);
      latencies_.push_back(took);
    }
    // A fixed pace, not back to back: a slow answer does not make the next request wait longer.
    next += interval_;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace soak
