#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rtc/media/interceptor.hpp"
#include "rtc/media/key_frame_thinning.hpp"
#include "rtc/media/retransmission_buffer.hpp"
#include "rtc/media/round_trip_estimate.hpp"

namespace rtc::media {

// Answers RFC 4585 generic NACKs for local streams that negotiated "nack": resends a listed
// packet that the stream's shared RetransmissionBuffer still holds, as this connection was sent
// it (its own SSRC and payload type, the sequence number and picture ID it was sent under, the
// payload), when the resend
// is worth what it costs:
//  - the packet was sent on this connection, and is not too old to be played any more;
//  - it was not resent within the last kRepeatSpacing of a round trip (a repeat NACK that soon
//    asks again for a resend still on its way) and has not been resent kMaxResends times already;
//  - the stream's resends stay within kResendShare of its first sends, plus kResendBurstBytes:
//    a congested viewer's repairs never crowd out the first sends they are meant to repair.
// A run of resends is paced as the stream's first sends are: a chunk leaves at once, the next
// once the last has drained at kPacedRateFactor times the rate the viewer is first sent, so a
// shallow queue on its path does not tail-drop the repairs of what it just tail-dropped.
// The stream's source fills the buffer; without one nothing is resent. A packet the buffer cannot
// keep fails its write and is not sent.
class RetransmissionResponder final : public Interceptor {
 public:
  // Repeat NACKs are answered at most once per round trip, measured by the connection's report
  // tracker. Before the first measurement: a typical internet path's. The floor is the interval
  // at which libwebrtc's receiver looks for missing packets (20 ms): a LAN's measured 1 ms would
  // otherwise let every NACK it sends trigger another copy.
  static constexpr common::Duration kDefaultRoundTrip = std::chrono::milliseconds(100);
  static constexpr common::Duration kMinRoundTrip = std::chrono::milliseconds(20);
  // A viewer asks again on its own estimate of the round trip: libwebrtc's receiver, measuring
  // none on a receive-only connection, every 100 ms. On a path of about that round trip half of
  // those repeats reach us a few milliseconds short of our own estimate; were they refused, a
  // lost resend would wait for the next repeat, by then too old to be resent. So a repeat is
  // answered once this share of a round trip has passed, and the copy still on its way at a
  // quarter of a round trip is the one left unanswered.
  static constexpr double kRepeatSpacing = 0.75;
  // Four copies of a packet in all: at 30 % loss all four are lost one time in a hundred; past
  // that the path is too broken for resends to help, and the receiver's key frame request is.
  static constexpr std::uint32_t kMaxResends = 3;
  // How long a viewer is assumed to hold a packet before playing it, at least: its own playout
  // delay when it is told a longer one. Browsers' video jitter buffers, left to themselves, keep
  // about the measured jitter plus decode and render time, well under this on a working path; a
  // resend later than this plus a round trip arrives for a frame the viewer has skipped or
  // stalled on, which its key frame request mends more cheaply.
  static constexpr common::Duration kAssumedPlayoutAllowance = std::chrono::milliseconds(200);
  // Over any stretch of time a stream's resent bytes stay within this share of the bytes first
  // sent to the viewer meanwhile, plus kResendBurstBytes: enough to repair a lossy path's few
  // percent many times over, never enough to starve a congested viewer's first sends.
  static constexpr double kResendShare = 0.25;
  // Held in reserve for a quiet or low-rate stream, so a single loss, or a short run of them (a
  // tenth of a second of a 1.6 Mbit/s stream), is repaired at once rather than after the share
  // has been earned.
  static constexpr std::size_t kResendBurstBytes = 16 * kMaxRtpPacketSize;
  // Pacing, as the fan-out paces first sends: up to this many bytes leave together (at least one
  // packet), each next chunk once the last has drained at this multiple of the stream's rate.
  static constexpr std::size_t kPacedChunkBytes = 4 * kMaxRtpPacketSize;
  static constexpr double kPacedRateFactor = 2.0;
  // The stream's rate is what was first sent to the viewer over at least this long; before it
  // is known, resends leave at once.
  static constexpr common::Duration kRateWindow = std::chrono::milliseconds(500);
  // Resends waiting for their chunk: as many as the burst allowance pays for in small packets. A
  // NACK asking for more is answered for the first of them; the rest would only wait to be
  // refused by the budget.
  static constexpr std::size_t kMaxQueuedResends = 256;

  std::shared_ptr<LocalStreamHook> BindLocalStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindLocalStream(std::uint32_t ssrc) override;
  void OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                    InterceptorOutput& output) override;
  // Sends the queued resends whose chunk is due.
  void OnTimer(common::TimePoint now, WallClock::time_point wallclock, InterceptorOutput& output) override;
  std::optional<common::TimePoint> NextDeadline() const override;

 private:
  // One local stream of this connection. Its hook runs on the writer's thread and writes only the
  // first-send record; everything else is used on the strand.
  class Stream final : public LocalStreamHook {
   public:
    Stream(const StreamInfo& stream, common::TimePoint now);
    // Checks the packet can be kept and notes its first send: two relaxed stores.
    common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) override;
    // When a resend of the packet with `sequenceNumber` now keeps the rules of age, spacing and
    // count, and it is not waiting already: queues it for its chunk.
    void QueueResend(std::uint16_t sequenceNumber, common::TimePoint now);
    // Sends the queued resends whose chunk is due, each one still playable and within the
    // budget, copied into `out` as this connection sends it.
    void SendDueResends(common::TimePoint now, std::span<std::uint8_t> out, InterceptorOutput& output);
    // When the next chunk is due; nullopt while nothing is queued.
    std::optional<common::TimePoint> NextChunkAt() const;
    std::uint32_t Ssrc() const { return ssrc_; }

   private:
    static constexpr std::size_t kSlots = RetransmissionBuffer::kCapacity;

    // What the strand remembers of the resends of the packet whose first send is `firstSend`.
    struct ResendRecord {
      std::uint64_t firstSend = 0;
      std::uint32_t resends = 0;
      std::uint32_t lastResentAtAge = 0;  // microseconds after the first send; ages stay far below 2^32
      bool queued = false;                // waiting for its chunk
    };

    common::Duration RoundTrip() const;
    // How long the viewer holds a packet before playing it.
    common::Duration PlayoutAllowance() const;
    // The first send of the packet this connection was sent as `sequenceNumber` while it can
    // still be played, with its age in microseconds.
    std::optional<std::pair<std::uint64_t, std::int64_t>> PlayableFirstSend(std::uint16_t sequenceNumber,
                                                                            common::TimePoint now) const;
    // Copies the packet into `out` as resent to this connection, when it is still playable and
    // the budget allows it; spends the budget, counts the resend and returns its length.
    struct Taken {
      std::size_t length = 0;  // 0: nothing to send
      bool refusedByBudget = false;
    };
    Taken TakeResend(std::uint16_t sequenceNumber, common::TimePoint now, std::span<std::uint8_t> out);
    // Finds the packet this connection was sent as `sequenceNumber` in the source's history and
    // copies it into `out` as it was sent: renumbered when the track skipped packets before it.
    std::optional<std::size_t> FindAsSent(std::uint16_t sequenceNumber, std::span<std::uint8_t> out) const;
    // Adds the share of the bytes first sent since the last call, up to the burst allowance.
    void EarnResendCredit();
    // Renews the estimate of the rate the viewer is first sent once kRateWindow has passed.
    void MeasureRate(common::TimePoint now);

    const std::uint32_t ssrc_;
    const std::uint8_t payloadType_;
    const std::shared_ptr<const RetransmissionBuffer> sentPackets_;
    const std::shared_ptr<const RoundTripEstimate> roundTrip_;
    const std::shared_ptr<const ThinningShifts> thinningShifts_;
    // Whether the viewer is told its playout delay (roundTrip_ holds it); else the assumed one.
    const bool sendsPlayoutDelay_;

    // Strand only.
    std::array<ResendRecord, kSlots> resends_{};
    double resendCredit_ = kResendBurstBytes;
    std::uint64_t creditedBytes_ = 0;  // first-sent bytes already turned into credit
    // Sequence numbers waiting for their chunk, oldest first.
    std::array<std::uint16_t, kMaxQueuedResends> queued_{};
    std::size_t queuedFirst_ = 0;
    std::size_t queuedCount_ = 0;
    // When the chunks sent so far have drained at the paced rate.
    common::TimePoint drainedAt_{};
    double firstSendsPerSecond_ = 0;  // bytes; 0 until measured
    common::TimePoint rateSampleAt_;
    std::uint64_t rateSampleBytes_ = 0;

    // Writer's thread: per slot, the packet's first send as FirstSend packs it; and every byte
    // first sent. On lines of their own, away from what the strand writes.
    struct alignas(64) FirstSends {
      std::array<std::atomic<std::uint64_t>, kSlots> slots{};
      std::atomic<std::uint64_t> bytes{0};
    } firstSends_;
  };

  Stream* FindStream(std::uint32_t ssrc) const;

  std::vector<std::shared_ptr<Stream>> streams_;
  // Resent packets are copied here, with room for the SRTP trailer the transport adds in place.
  std::array<std::uint8_t, kMaxRtpPacketSize + kSrtpTrailerRoom> resendBuffer_{};
};

class RetransmissionResponderFactory final : public InterceptorFactory {
 public:
  std::string_view Name() const override { return "retransmission responder"; }
  common::Result<std::unique_ptr<Interceptor>> NewInterceptor() const override;
};

}  // namespace rtc::media
