#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/mutex.hpp"
#include "rtc/media/interceptor.hpp"

namespace rtc::media {

// Sends an RTCP sender report (RFC 3550 section 6.4.1) for every local stream once per interval,
// alone (no SDES), from what this connection itself sent: per-stream packet and payload octet
// counts, and the RTP timestamp of the newest packet (by sequence number) carried forward by the
// time since it was written.
class SenderReportGenerator final : public Interceptor {
 public:
  // RFC 3550 section 6.2 leaves the interval to the profile; WebRTC stacks report once a second.
  static constexpr std::chrono::seconds kDefaultInterval{1};

  explicit SenderReportGenerator(common::Duration interval = kDefaultInterval) : interval_(interval) {}

  std::shared_ptr<LocalStreamHook> BindLocalStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindLocalStream(std::uint32_t ssrc) override;
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output) override;
  std::optional<common::TimePoint> NextDeadline() const override;

  // Per-stream counters and the 28-byte report built from them.
  class Stream;

 private:
  common::Duration interval_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::optional<common::TimePoint> nextReport_;
};

// Per-stream counters. The hook side runs on the writer's thread, the report side on the
// connection's strand; `mu_` guards the counters between them.
class SenderReportGenerator::Stream final : public LocalStreamHook {
 public:
  static constexpr std::size_t kReportSize = 28;

  Stream(std::uint32_t ssrc, std::uint32_t clockRate) : ssrc_(ssrc), clockRate_(clockRate) {}

  common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) override;
  std::array<std::uint8_t, kReportSize> Report(common::TimePoint now, WallClock::time_point wallclock) const;
  std::uint32_t Ssrc() const { return ssrc_; }

 private:
  const std::uint32_t ssrc_;
  const std::uint32_t clockRate_;

  mutable common::Mutex mu_;
  std::uint32_t packets_ GUARDED_BY(mu_) = 0;
  std::uint32_t octets_ GUARDED_BY(mu_) = 0;
  bool hasNewest_ GUARDED_BY(mu_) = false;
  std::uint16_t newestSequence_ GUARDED_BY(mu_) = 0;
  std::uint32_t newestTimestamp_ GUARDED_BY(mu_) = 0;
  common::TimePoint newestWrittenAt_ GUARDED_BY(mu_){};
};

class SenderReportGeneratorFactory final : public InterceptorFactory {
 public:
  std::string_view Name() const override { return "sender report generator"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;
};

}  // namespace rtc::media
