#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/media/interceptor.hpp"
#include "rtc/media/retransmission_buffer.hpp"

namespace rtc::media {

// Answers RFC 4585 generic NACKs for local streams that negotiated "nack": keeps every sent
// packet in a RetransmissionBuffer and resends the listed ones unchanged (same SSRC and
// sequence number). A packet the buffer cannot keep fails its write and is not sent.
class RetransmissionResponder final : public Interceptor {
 public:
  std::shared_ptr<LocalStreamHook> BindLocalStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindLocalStream(std::uint32_t ssrc) override;
  void OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                    InterceptorOutput& output) override;

 private:
  // The buffer of one stream: stored into by the writer's thread, read on the strand.
  class Stream final : public LocalStreamHook {
   public:
    explicit Stream(std::uint32_t ssrc) : ssrc_(ssrc) {}
    common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) override;
    std::optional<std::size_t> Find(std::uint16_t sequenceNumber, std::span<std::uint8_t> out) const;
    std::uint32_t Ssrc() const { return ssrc_; }
    // Strand only: takes one resend from the budget, false when it is spent.
    bool TakeResend(common::TimePoint now);

   private:
    const std::uint32_t ssrc_;
    mutable std::mutex mu_;
    RetransmissionBuffer buffer_;
    // Strand only.
    double resendTokens_ = kResendBurst;
    std::optional<common::TimePoint> refilledAt_;
  };

  // A whole history's worth may be resent at once (a viewer back from a short outage); beyond
  // that, resends refill at about three times a 1.5 Mbit/s video stream's packet rate.
  static constexpr double kResendBurst = 1024;
  static constexpr double kResendsPerSecond = 500;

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
