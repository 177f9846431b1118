#include "rtc/media/pli_generator.hpp"

#include <algorithm>
#include <array>

#include "rtc/rtcp/picture_loss_indication.hpp"

namespace rtc::media {

void PliGenerator::BindRemoteStream(const StreamInfo& stream, common::TimePoint now) {
  if (!stream.HasFeedback("nack", "pli") || streams_.size() >= kMaxRemoteStreams) return;
  if (std::ranges::any_of(streams_, [&](const Stream& s) { return s.ssrc == stream.ssrc; })) return;
  streams_.push_back(Stream{stream.ssrc, stream.feedbackSsrc, true});
  if (!firstDue_) firstDue_ = now;
  if (!nextPeriodic_) nextPeriodic_ = now + options_.interval;
}

void PliGenerator::UnbindRemoteStream(std::uint32_t ssrc) {
  std::erase_if(streams_, [ssrc](const Stream& s) { return s.ssrc == ssrc; });
  if (streams_.empty()) {
    nextPeriodic_.reset();
    firstDue_.reset();
  }
}

void PliGenerator::OnTimer(common::TimePoint now, WallClock::time_point, InterceptorOutput& output) {
  bool periodic = nextPeriodic_ && now >= *nextPeriodic_;
  for (auto& stream : streams_) {
    if (periodic || stream.firstPending) SendPli(stream, output);
    stream.firstPending = false;
  }
  firstDue_.reset();
  if (periodic) {
    *nextPeriodic_ += options_.interval;
    if (*nextPeriodic_ <= now) *nextPeriodic_ = now + options_.interval;
  }
}

std::optional<common::TimePoint> PliGenerator::NextDeadline() const {
  if (firstDue_ && (!nextPeriodic_ || *firstDue_ < *nextPeriodic_)) return firstDue_;
  return nextPeriodic_;
}

void PliGenerator::SendPli(const Stream& stream, InterceptorOutput& output) {
  rtcp::PictureLossIndication pli{stream.feedbackSsrc, stream.ssrc};
  std::array<std::uint8_t, rtcp::kCommonHeaderSize + 8> bytes;
  if (std::size_t length = pli.Write(bytes); length > 0) output.SendRtcp(std::span(bytes).first(length));
}

common::Result<std::unique_ptr<Interceptor>> PliGeneratorFactory::NewInterceptor() const {
  return std::make_unique<PliGenerator>(options_);
}

}  // namespace rtc::media
