#pragma once

#include <chrono>

namespace rtc::ice {

// Defaults are the stack's required timing.
struct AgentTiming {
  std::chrono::milliseconds checkInterval{200};       // RFC 8445 Ta: pacing between new checks
  std::chrono::milliseconds keepaliveInterval{2000};  // RFC 8445 section 11 keep-alives on the selected pair
  std::chrono::milliseconds disconnectedAfter{5000};  // silence before "disconnected"
  std::chrono::milliseconds failedAfter{25000};       // further silence before "failed"
  std::chrono::milliseconds checkingTimeout{30000};   // checking without a selected pair before "failed"
};

}  // namespace rtc::ice
