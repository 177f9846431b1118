#include "rtc/media/retransmission_responder.hpp"

#include <algorithm>

#include "rtc/rtcp/common_header.hpp"
#include "rtc/rtcp/compound.hpp"
#include "rtc/rtcp/generic_nack.hpp"
#include "rtc/rtp/rtp_packet.hpp"

namespace rtc::media {

common::Status RetransmissionResponder::Stream::OnRtp(const OutgoingRtp& packet, common::TimePoint) {
  return RetransmissionBuffer::CheckKeepable(packet.bytes.size(), packet.payloadSize);
}

std::optional<std::size_t> RetransmissionResponder::Stream::Find(std::uint16_t sequenceNumber,
                                                                 std::span<std::uint8_t> out) const {
  if (!sentPackets_) return std::nullopt;
  auto length = sentPackets_->Find(sequenceNumber, out);
  // The buffer holds the packet under the source's SSRC and payload type; the marker bit stays.
  if (length) rtp::RewriteSsrcAndPayloadType(out.first(*length), ssrc_, payloadType_);
  return length;
}

std::shared_ptr<LocalStreamHook> RetransmissionResponder::BindLocalStream(const StreamInfo& stream,
                                                                          common::TimePoint) {
  if (!stream.HasFeedback("nack")) return nullptr;
  UnbindLocalStream(stream.ssrc);
  auto state = std::make_shared<Stream>(stream);
  streams_.push_back(state);
  return state;
}

void RetransmissionResponder::UnbindLocalStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const auto& s) { return s->Ssrc() == ssrc; });
}

bool RetransmissionResponder::Stream::TakeResend(common::TimePoint now) {
  if (refilledAt_) {
    double elapsed = std::chrono::duration<double>(now - *refilledAt_).count();
    if (elapsed > 0) resendTokens_ = std::min(kResendBurst, resendTokens_ + elapsed * kResendsPerSecond);
  }
  refilledAt_ = now;
  if (resendTokens_ < 1) return false;
  resendTokens_ -= 1;
  return true;
}

void RetransmissionResponder::OnRemoteRtcp(std::span<const std::uint8_t> compound, common::TimePoint now,
                                           InterceptorOutput& output) {
  if (streams_.empty()) return;
  std::array<rtcp::PacketView, kMaxCompoundPackets> packets;
  std::size_t count = rtcp::ParseCompound(compound, packets);
  for (const auto& packet : std::span(packets).first(count)) {
    if (packet.header.packetType != static_cast<std::uint8_t>(rtcp::PacketType::kTransportFeedback) ||
        packet.header.count != rtcp::kGenericNackFormat) {
      continue;
    }
    auto nack = rtcp::GenericNack::Parse(packet);
    if (!nack) continue;
    Stream* stream = FindStream(nack->mediaSsrc);
    if (stream == nullptr) continue;
    nack->ForEachLost([&](std::uint16_t sequenceNumber) {
      auto length = stream->Find(sequenceNumber, std::span(resendBuffer_).first(kMaxRtpPacketSize));
      if (length && stream->TakeResend(now)) output.SendRtp(resendBuffer_, *length);
    });
  }
}

RetransmissionResponder::Stream* RetransmissionResponder::FindStream(std::uint32_t ssrc) const {
  auto it = std::ranges::find_if(streams_, [ssrc](const auto& s) { return s->Ssrc() == ssrc; });
  return it == streams_.end() ? nullptr : it->get();
}

common::Result<std::unique_ptr<Interceptor>> RetransmissionResponderFactory::NewInterceptor() const {
  return std::make_unique<RetransmissionResponder>();
}

}  // namespace rtc::media
