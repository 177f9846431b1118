#include "rtc/pc/negotiated_stream.hpp"

#include <algorithm>

namespace rtc::pc {
namespace {

constexpr std::string_view kCodecNotSupported = "unable to start track, codec is not supported by remote";

std::string_view EncodingName(std::string_view mimeType) {
  const auto slash = mimeType.find('/');
  return slash == std::string_view::npos ? mimeType : mimeType.substr(slash + 1);
}

}  // namespace

common::Result<media::StreamInfo> NegotiateLocalStream(const sdp::RemoteDescription& answer,
                                                       std::string_view mid, media::MediaKind kind,
                                                       const media::RtpCodecParameters& ours,
                                                       const media::CodecRegistry& codecs,
                                                       std::uint32_t ssrc) {
  const sdp::RemoteMedia* section = answer.FindMedia(mid);
  if (section == nullptr || section->Rejected()) return common::Fail(std::string(kCodecNotSupported));
  auto remote = sdp::MatchCodec(*section, EncodingName(ours.capability.mimeType), ours.capability.clockRate,
                                ours.capability.channels);
  if (!remote) return common::Fail(remote.error());

  media::StreamInfo stream;
  stream.kind = kind;
  stream.ssrc = ssrc;
  stream.payloadType = remote->payload_type;
  stream.codec = ours.capability;
  stream.codec.rtcpFeedback.clear();
  for (const media::RtcpFeedback& feedback : ours.capability.rtcpFeedback) {
    const bool agreed = std::ranges::any_of(remote->feedback, [&](const sdp::RtcpFeedback& theirs) {
      return theirs.type == feedback.type && theirs.parameter == feedback.parameter;
    });
    if (agreed) stream.codec.rtcpFeedback.push_back(feedback);
  }
  for (const media::RtpHeaderExtensionParameters& extension : codecs.HeaderExtensions(kind)) {
    const auto theirs =
        std::ranges::find(section->header_extensions, extension.uri, &sdp::HeaderExtension::uri);
    if (theirs != section->header_extensions.end())
      stream.headerExtensions.push_back({extension.uri, theirs->id});
  }
  return stream;
}

}  // namespace rtc::pc
