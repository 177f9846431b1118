#include "rtc/pc/reporting_output.hpp"

namespace rtc::pc {

void ReportingOutput::SendRtcp(std::span<const std::uint8_t> compound) {
  if (transport_.WriteRtcp(compound)) reports_.OnRtcpSent(compound, common::Clock::now());
}

void ReportingOutput::SendRtp(std::span<std::uint8_t> buffer, std::size_t length) {
  resent_.fetch_add(1, std::memory_order_relaxed);
  transport_.SendRtp(buffer, length);
}

}  // namespace rtc::pc
