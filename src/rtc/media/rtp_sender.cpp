#include "rtc/media/rtp_sender.hpp"

#include "common/random.hpp"
#include "rtc/media/header_extension_uris.hpp"

namespace rtc::media {

std::shared_ptr<RtpSender> RtpSender::Create(std::shared_ptr<LocalRtpTrack> track) {
  return std::make_shared<RtpSender>(std::move(track), common::RandomU32());
}

RtpSender::RtpSender(std::shared_ptr<LocalRtpTrack> track, std::uint32_t ssrc)
    : track_(std::move(track)), ssrc_(ssrc) {}

RtpSender::~RtpSender() { Unbind(); }

RtpSendParameters RtpSender::GetParameters() const {
  common::MutexLock lock(mu_);
  RtpSendParameters parameters;
  parameters.encodings.push_back(RtpEncodingParameters{ssrc_});
  if (negotiated_) {
    parameters.codecs.push_back(RtpCodecParameters{negotiated_->codec, negotiated_->payloadType});
    parameters.headerExtensions = negotiated_->headerExtensions;
  }
  return parameters;
}

void RtpSender::Bind(const StreamInfo& negotiated, std::shared_ptr<const LocalStreamChain> chain,
                     std::shared_ptr<RtpTransport> transport) {
  common::MutexLock lock(mu_);
  UnbindLocked();
  negotiated_ = negotiated;
  negotiated_->ssrc = ssrc_;
  TrackBinding binding{ssrc_, negotiated.payloadType, std::move(chain), std::move(transport)};
  if (const auto id = negotiated.HeaderExtensionId(kPlayoutDelayUri); id && negotiated.roundTrip) {
    binding.playoutDelayId = *id;
    binding.roundTrip = negotiated.roundTrip;
  }
  bindingKey_ = track_->Bind(std::move(binding));
}

void RtpSender::Unbind() {
  common::MutexLock lock(mu_);
  UnbindLocked();
}

bool RtpSender::Bound() const {
  common::MutexLock lock(mu_);
  return bindingKey_.has_value();
}

void RtpSender::UnbindLocked() {
  if (!bindingKey_) return;
  track_->Unbind(*bindingKey_);
  bindingKey_.reset();
}

}  // namespace rtc::media
