#pragma once

#include <array>
#include <memory>
#include <vector>

#include "rtc/media/interceptor.hpp"
#include "rtc/media/retransmission_buffer.hpp"

namespace rtc::media {

// Answers RFC 4585 generic NACKs for local streams that negotiated "nack": resends each listed
// packet that the stream's shared RetransmissionBuffer still holds, as this connection was sent
// it (its own SSRC and payload type, the stream's sequence number and payload). The stream's
// source fills the buffer; without one nothing is resent. A packet the buffer cannot keep fails
// its write and is not sent.
class RetransmissionResponder final : public Interceptor {
 public:
  std::shared_ptr<LocalStreamHook> BindLocalStream(const StreamInfo& stream, common::TimePoint now) override;
  void UnbindLocalStream(std::uint32_t ssrc) override;
  void OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                    InterceptorOutput& output) override;

 private:
  // One local stream of this connection. Its hook runs on the writer's thread and reads only
  // what is fixed at binding; everything else is used on the strand.
  class Stream final : public LocalStreamHook {
   public:
    explicit Stream(const StreamInfo& stream)
        : ssrc_(stream.ssrc), payloadType_(stream.payloadType), sentPackets_(stream.sentPackets) {}
    common::Status OnRtp(const OutgoingRtp& packet, common::TimePoint now) override;
    // Copies the kept packet with `sequenceNumber` into `out` as this connection sends it.
    std::optional<std::size_t> Find(std::uint16_t sequenceNumber, std::span<std::uint8_t> out) const;
    std::uint32_t Ssrc() const { return ssrc_; }
    // Takes one resend from the budget, false when it is spent.
    bool TakeResend(common::TimePoint now);

   private:
    const std::uint32_t ssrc_;
    const std::uint8_t payloadType_;
    const std::shared_ptr<const RetransmissionBuffer> sentPackets_;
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
