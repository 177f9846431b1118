#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/clock.hpp"
#include "common/mutex.hpp"
#include "rtc/media/media_kind.hpp"
#include "rtc/media/round_trip_estimate.hpp"
#include "rtc/rtcp/report_block.hpp"

namespace rtc::media {

// What the remote side's reception reports (RFC 3550 section 6.4) say about one stream we send.
// Every figure is bounded: a forged or broken report can neither make it negative nor huge.
struct RemoteReceptionStats {
  MediaKind kind = MediaKind::kVideo;
  std::uint32_t ssrc = 0;
  bool reported = false;                      // a report block about the stream has arrived
  double fractionLost = 0;                    // of the last report, 0 to 255/256
  std::int64_t cumulativeLost = 0;            // never below 0, never decreasing, at most the packets sent
  double jitterSeconds = 0;                   // of the last plausible report
  std::optional<double> roundTripSeconds;     // from the last report whose LSR names a report we sent
  std::uint64_t reports = 0;                  // report blocks about the stream so far
  std::uint32_t extendedHighestSequence = 0;  // of the last report, as the remote side counts
};

// Reads the remote side's RTCP for the figures a monitor wants: reception report blocks (from
// receiver and sender reports) about our streams, the packets it NACKed and the PLIs it sent.
// Round-trip times come from LSR/DLSR against the send times of the sender reports this
// connection actually sent, whoever produced them; every sample of any stream also feeds the
// connection's smoothed estimate, which the interceptors pace themselves by. Thread-safe; never on
// the RTP path.
class ReceiverReportTracker {
 public:
  // Sender reports remembered per stream: at two per second (the service's and the stack's) a
  // LSR older than this many is stale anyway.
  static constexpr std::size_t kSentReportHistory = 16;
  // A jitter above this is no network's: the report is broken, its jitter is not taken.
  static constexpr std::chrono::seconds kMaxPlausibleJitter{10};

  void AddLocalStream(MediaKind kind, std::uint32_t ssrc, std::uint32_t clockRate);

  // Notes the NTP time of every sender report in a compound packet that was just sent.
  void OnRtcpSent(std::span<const std::uint8_t> compound, common::TimePoint sentAt);
  // A compound packet from the remote side, after SRTCP. `packetsSent` (RTP packets this
  // connection has sent so far) bounds the loss it may claim.
  void OnRtcpReceived(std::span<const std::uint8_t> compound, common::TimePoint now,
                      std::uint64_t packetsSent);

  std::vector<RemoteReceptionStats> Streams() const;
  std::uint64_t NackedPackets() const { return nackedPackets_.load(std::memory_order_relaxed); }
  std::uint64_t PictureLossIndications() const { return plis_.load(std::memory_order_relaxed); }
  // The connection's round-trip estimate, for the streams' StreamInfo.
  std::shared_ptr<const RoundTripEstimate> RoundTrip() const { return roundTrip_; }

 private:
  struct SentReport {
    std::uint32_t ntpMiddle = 0;
    common::TimePoint sentAt{};
  };
  struct Stream {
    RemoteReceptionStats stats;
    std::uint32_t clockRate = 0;
    std::array<SentReport, kSentReportHistory> sent{};
    std::size_t sentCount = 0;  // reports noted so far; the ring holds the last kSentReportHistory
  };

  Stream* FindLocked(std::uint32_t ssrc) REQUIRES(mu_);
  void ApplyLocked(const rtcp::ReportBlock& block, common::TimePoint now, std::uint64_t packetsSent)
      REQUIRES(mu_);

  mutable common::Mutex mu_;
  std::vector<Stream> streams_ GUARDED_BY(mu_);
  std::atomic<std::uint64_t> nackedPackets_{0};
  std::atomic<std::uint64_t> plis_{0};
  // Written under mu_ only, which makes the tracker its one writer.
  const std::shared_ptr<RoundTripEstimate> roundTrip_ = std::make_shared<RoundTripEstimate>();
};

}  // namespace rtc::media
