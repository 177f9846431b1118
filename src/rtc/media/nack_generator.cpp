#include "rtc/media/nack_generator.hpp"

#include <algorithm>
#include <array>

#include "rtc/media/rtp_transport.hpp"
#include "rtc/rtcp/generic_nack.hpp"

namespace rtc::media {

void NackGenerator::BindRemoteStream(const StreamInfo& stream, common::TimePoint now) {
  if (!stream.HasFeedback("nack") || streams_.size() >= kMaxRemoteStreams) return;
  if (std::ranges::any_of(streams_, [&](const Stream& s) { return s.ssrc == stream.ssrc; })) return;
  streams_.push_back(Stream{stream.ssrc, stream.feedbackSsrc, {}});
  if (!nextRun_) nextRun_ = now + interval_;
}

void NackGenerator::UnbindRemoteStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const Stream& s) { return s.ssrc == ssrc; });
  if (streams_.empty()) nextRun_.reset();
}

void NackGenerator::OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint) {
  for (auto& stream : streams_) {
    if (stream.ssrc == packet.ssrc) stream.log.Add(packet.sequenceNumber);
  }
}

void NackGenerator::OnTimer(common::TimePoint now, WallClock::time_point, InterceptorOutput& output) {
  if (!nextRun_ || now < *nextRun_) return;
  for (const auto& stream : streams_) {
    std::array<std::uint16_t, ReceiveLog::kSize> missing;
    std::size_t count = stream.log.Missing(missing);
    if (count == 0) continue;
    rtcp::GenericNack nack;
    nack.senderSsrc = stream.feedbackSsrc;
    nack.mediaSsrc = stream.ssrc;
    nack.AddLost(std::span(missing).first(count));
    std::array<std::uint8_t, rtcp::kCommonHeaderSize + 8 + 4 * rtcp::kMaxNackPairs> bytes;
    static_assert(sizeof bytes <= kMaxRtcpPacketSize, "a full report must fit one datagram");
    if (std::size_t length = nack.Write(bytes); length > 0) output.SendRtcp(std::span(bytes).first(length));
  }
  *nextRun_ += interval_;
  if (*nextRun_ <= now) *nextRun_ = now + interval_;
}

common::Result<std::unique_ptr<Interceptor>> NackGeneratorFactory::NewInterceptor() const {
  return std::make_unique<NackGenerator>();
}

}  // namespace rtc::media
