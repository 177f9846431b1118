#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/clock.hpp"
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

// Per-stream counters. The hook side runs on the one thread that writes the stream at a time (the
// track's writer), once per packet sent; the report side on the connection's strand, once a
// second. So the writer takes no lock: it publishes under a sequence counter that the reader
// checks around its copy and retries on (a seqlock), and only the reader ever waits.
class SenderReportGenerator::Stream final : public LocalStreamHook {
 public:
  static constexpr std::size_t kReportSize = 28;

  Stream(std::uint32_t ssrc, std::uint32_t clockRate) : ssrc_(ssrc), clockRate_(clockRate) {}

  common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) override;
  std::array<std::uint8_t, kReportSize> Report(common::TimePoint now, WallClock::time_point wallclock) const;
  std::uint32_t Ssrc() const { return ssrc_; }

 private:
  struct Counts {
    std::uint32_t packets = 0;
    std::uint32_t octets = 0;
    bool hasNewest = false;
    std::uint16_t newestSequence = 0;
    std::uint32_t newestTimestamp = 0;
    common::TimePoint newestWrittenAt{};
  };
  // A consistent copy of what the writer last published.
  Counts Snapshot() const;

  const std::uint32_t ssrc_;
  const std::uint32_t clockRate_;

  // Odd while the writer is between its two increments.
  std::atomic<std::uint32_t> version_{0};
  std::atomic<std::uint32_t> packets_{0};
  std::atomic<std::uint32_t> octets_{0};
  std::atomic<bool> hasNewest_{false};
  std::atomic<std::uint16_t> newestSequence_{0};
  std::atomic<std::uint32_t> newestTimestamp_{0};
  std::atomic<common::Duration::rep> newestWrittenAt_{0};  // since the clock's epoch
};

class SenderReportGeneratorFactory final : public InterceptorFactory {
 public:
  std::string_view Name() const override { return "sender report generator"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;
};

}  // namespace rtc::media
