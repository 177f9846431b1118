#include "rtc/pc/local_offer.hpp"

#include <fmt/format.h>

namespace rtc::pc {

common::Result<media::RtpCodecParameters> CodecForTrack(const media::CodecRegistry& codecs,
                                                        const media::LocalRtpTrack& track) {
  auto codec = codecs.FindCodec(track.Kind(), track.Codec().mimeType);
  if (!codec) {
    return common::FailWrapped("InvalidAccessError", common::Error(fmt::format("codec {} is not registered",
                                                                               track.Codec().mimeType)));
  }
  return *codec;
}

std::string RtpmapText(const media::RtpCodecCapability& codec) {
  const auto slash = codec.mimeType.find('/');
  const std::string name = slash == std::string::npos ? codec.mimeType : codec.mimeType.substr(slash + 1);
  std::string text = fmt::format("{}/{}", name, codec.clockRate);
  if (codec.channels > 0) text += fmt::format("/{}", codec.channels);
  return text;
}

common::Result<sdp::OfferParams> BuildOfferParams(const media::CodecRegistry& codecs,
                                                  std::span<const Transceiver> transceivers,
                                                  const OfferIdentity& identity, std::uint64_t version) {
  sdp::OfferParams params;
  params.session_id = identity.sessionId;
  params.session_version = version;
  params.fingerprint_algorithm = identity.fingerprintAlgorithm;
  params.fingerprint = identity.fingerprint;
  params.ice_ufrag = identity.iceUfrag;
  params.ice_pwd = identity.icePwd;
  for (const Transceiver& transceiver : transceivers) {
    const media::LocalRtpTrack& track = *transceiver.sender->Track();
    auto codec = CodecForTrack(codecs, track);
    if (!codec) return common::Fail(codec.error());
    sdp::OfferMediaSection section;
    section.kind = std::string(media::MediaKindText(track.Kind()));
    section.mid = transceiver.mid;
    section.payload_type = codec->payloadType;
    section.rtpmap = RtpmapText(codec->capability);
    section.fmtp = codec->capability.sdpFmtpLine;
    for (const media::RtcpFeedback& feedback : codec->capability.rtcpFeedback) {
      section.feedback.push_back({feedback.type, feedback.parameter});
    }
    for (const media::RtpHeaderExtensionParameters& extension : codecs.HeaderExtensions(track.Kind())) {
      section.header_extensions.push_back({extension.id, extension.uri});
    }
    section.ssrc = transceiver.sender->Ssrc();
    section.cname = track.StreamId();
    section.stream_id = track.StreamId();
    section.track_id = track.Id();
    section.direction = sdp::Direction::kSendRecv;
    params.media.push_back(std::move(section));
  }
  return params;
}

std::vector<std::string> CandidateLines(std::span<const ice::Candidate> candidates) {
  std::vector<std::string> lines;
  lines.reserve(candidates.size() * 2);
  for (const ice::Candidate& candidate : candidates) {
    ice::Candidate rtp = candidate;
    rtp.component = 1;
    ice::Candidate rtcp = candidate;
    rtcp.component = 2;
    rtcp.priority = candidate.priority - 1;  // (256 - component id) in the lowest byte
    lines.push_back(ice::FormatCandidate(rtp));
    lines.push_back(ice::FormatCandidate(rtcp));
  }
  return lines;
}

}  // namespace rtc::pc
