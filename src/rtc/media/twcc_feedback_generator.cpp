#include "rtc/media/twcc_feedback_generator.hpp"

#include <algorithm>

#include "rtc/media/header_extension_uris.hpp"
#include "rtc/media/rtp_transport.hpp"

namespace rtc::media {
namespace {

// The largest feedback: 20 bytes of header, then at most one two-byte chunk and two delta bytes
// per packet status.
constexpr std::size_t kPacketBufferSize = 20 + 4 * rtcp::kMaxFeedbackStatusCount;

}  // namespace

TwccFeedbackGenerator::TwccFeedbackGenerator(common::Duration interval)
    : interval_(interval), packetBuffer_(std::make_unique<std::uint8_t[]>(kPacketBufferSize)) {}

void TwccFeedbackGenerator::BindRemoteStream(const StreamInfo& stream, common::TimePoint now) {
  auto extensionId = stream.HeaderExtensionId(kTransportWideCcUri);
  if (!extensionId || streams_.size() >= kMaxRemoteStreams) return;
  if (std::ranges::any_of(streams_, [&](const Stream& s) { return s.ssrc == stream.ssrc; })) return;
  streams_.push_back(Stream{stream.ssrc, stream.feedbackSsrc, *extensionId});
  if (!nextRun_) nextRun_ = now + interval_;
}

void TwccFeedbackGenerator::UnbindRemoteStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const Stream& s) { return s.ssrc == ssrc; });
  if (streams_.empty()) nextRun_.reset();
}

void TwccFeedbackGenerator::OnRemoteRtp(const rtp::RtpPacket& packet, common::TimePoint now) {
  auto stream = std::ranges::find_if(streams_, [&](const Stream& s) { return s.ssrc == packet.ssrc; });
  if (stream == streams_.end() || pendingCount_ == pending_.size()) return;
  auto data = packet.FindExtension(stream->extensionId);
  if (!data || data->size() < 2) return;
  auto sequence = static_cast<std::uint16_t>((*data)[0] << 8 | (*data)[1]);
  auto arrivalUs = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  pending_[pendingCount_++] = Arrival{unwrapper_.Unwrap(sequence), arrivalUs};
}

void TwccFeedbackGenerator::OnTimer(common::TimePoint now, WallClock::time_point, InterceptorOutput& output) {
  if (!nextRun_ || now < *nextRun_) return;
  *nextRun_ += interval_;
  if (*nextRun_ <= now) *nextRun_ = now + interval_;
  if (pendingCount_ == 0 || streams_.empty()) return;

  // In sequence order, the first arrival of a repeated number kept.
  auto pending = std::span(pending_).first(pendingCount_);
  std::ranges::sort(pending, {}, [](const Arrival& a) { return std::pair(a.sequence, a.arrivalUs); });
  std::size_t count = 0;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (i > 0 && pending[i].sequence == pending[i - 1].sequence) continue;
    ordered_[count++] =
        rtcp::PacketArrival{static_cast<std::uint16_t>(pending[i].sequence), pending[i].arrivalUs};
  }
  pendingCount_ = 0;

  const Stream& stream = streams_.front();
  for (auto arrivals = std::span(ordered_).first(count); !arrivals.empty();) {
    const std::size_t fitting = FittingArrivals(stream, arrivals);
    if (fitting == 0) return;
    auto feedback = rtcp::TransportWideFeedback::FromArrivals(stream.feedbackSsrc, stream.ssrc,
                                                              feedbackCount_, arrivals.first(fitting));
    std::size_t length = feedback->Write(std::span(packetBuffer_.get(), kPacketBufferSize));
    if (length == 0) return;
    ++feedbackCount_;
    output.SendRtcp(std::span(packetBuffer_.get(), length));
    arrivals = arrivals.subspan(fitting);
  }
}

// Arrivals far apart in sequence, or with large deltas, make a feedback longer than one datagram
// takes; the interval's arrivals then go in several, each of the most that fits (a feedback only
// grows with the arrivals it describes).
std::size_t TwccFeedbackGenerator::FittingArrivals(const Stream& stream,
                                                   std::span<const rtcp::PacketArrival> arrivals) const {
  const auto fits = [&](std::size_t count) {
    auto feedback = rtcp::TransportWideFeedback::FromArrivals(stream.feedbackSsrc, stream.ssrc,
                                                              feedbackCount_, arrivals.first(count));
    const std::size_t size = feedback ? feedback->Size() : 0;
    return size > 0 && size <= kMaxRtcpPacketSize;
  };
  std::size_t low = 0;  // fits, or none
  std::size_t high = arrivals.size();
  if (fits(high)) return high;
  while (high - low > 1) {
    const std::size_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

common::Result<std::unique_ptr<Interceptor>> TwccFeedbackGeneratorFactory::NewInterceptor() const {
  return std::make_unique<TwccFeedbackGenerator>();
}

}  // namespace rtc::media
