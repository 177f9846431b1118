#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "rtc/media/interceptor.hpp"
#include "rtc/media/receiver_report_tracker.hpp"
#include "rtc/pc/secure_rtp_transport.hpp"

namespace rtc::pc {

// The interceptors' way out to the send transport, noting on the way what the connection's
// statistics need: the sender reports that went out (for round-trip times) and the RTP that
// interceptors send, which is only ever a retransmission.
class ReportingOutput final : public media::InterceptorOutput {
 public:
  ReportingOutput(SecureRtpTransport& transport, media::ReceiverReportTracker& reports)
      : transport_(transport), reports_(reports) {}

  void SendRtcp(std::span<const std::uint8_t> compound) override;
  void SendRtp(std::span<std::uint8_t> buffer, std::size_t length) override;
  void NoteResendRefused() override { refused_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t PacketsResent() const { return resent_.load(std::memory_order_relaxed); }
  std::uint64_t ResendsRefused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  SecureRtpTransport& transport_;
  media::ReceiverReportTracker& reports_;
  std::atomic<std::uint64_t> resent_{0};
  std::atomic<std::uint64_t> refused_{0};
};

}  // namespace rtc::pc
