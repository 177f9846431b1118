#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/mutex.hpp"
#include "rtc/media/interceptor_chain.hpp"
#include "rtc/media/local_rtp_track.hpp"
#include "rtc/media/rtp_codec.hpp"
#include "rtc/media/rtp_transport.hpp"
#include "rtc/media/stream_info.hpp"

namespace rtc::media {

// W3C RTCRtpEncodingParameters, reduced to what a single-encoding sender has.
struct RtpEncodingParameters {
  std::uint32_t ssrc = 0;
};

// W3C RTCRtpSendParameters: the sender's encodings, and once negotiated its codec and header
// extensions.
struct RtpSendParameters {
  std::vector<RtpEncodingParameters> encodings;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> headerExtensions;
};

// Sends one local track on one peer connection under its own SSRC. Thread-safe: the peer
// connection binds and unbinds it on its strand while other threads read its parameters.
class RtpSender {
 public:
  // A sender with a random SSRC (RFC 3550 section 8.1).
  static std::shared_ptr<RtpSender> Create(std::shared_ptr<LocalRtpTrack> track);

  RtpSender(std::shared_ptr<LocalRtpTrack> track, std::uint32_t ssrc);
  ~RtpSender();
  RtpSender(const RtpSender&) = delete;
  RtpSender& operator=(const RtpSender&) = delete;

  std::uint32_t Ssrc() const { return ssrc_; }
  RtpSendParameters GetParameters() const;
  // The track this sender sends; compare by pointer with the application's track handles.
  std::shared_ptr<LocalRtpTrack> Track() const { return track_; }

  // Starts sending the track under this sender's SSRC and the negotiated payload type, through
  // `chain` to `transport` (the answer was applied). Binding again replaces the earlier binding.
  void Bind(const StreamInfo& negotiated, std::shared_ptr<const LocalStreamChain> chain,
            std::shared_ptr<RtpTransport> transport);
  // Stops sending (the connection closes). Without a binding it does nothing.
  void Unbind();
  bool Bound() const;

 private:
  void UnbindLocked() REQUIRES(mu_);

  const std::shared_ptr<LocalRtpTrack> track_;
  const std::uint32_t ssrc_;

  mutable common::Mutex mu_;
  std::optional<std::uint64_t> bindingKey_ GUARDED_BY(mu_);
  std::optional<StreamInfo> negotiated_ GUARDED_BY(mu_);
};

}  // namespace rtc::media
