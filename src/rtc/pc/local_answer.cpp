#include "rtc/pc/local_answer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace rtc::pc {
namespace {

std::string EncodingName(const std::string& mimeType) {
  const auto slash = mimeType.find('/');
  return slash == std::string::npos ? mimeType : mimeType.substr(slash + 1);
}

// The codec an answer sends a transceiver's track with, and the source it is sent from.
common::Result<sdp::AcceptedCodec> SendingCodec(const media::CodecRegistry& codecs,
                                                const Transceiver& transceiver) {
  const media::LocalRtpTrack& track = *transceiver.sender->Track();
  auto codec = CodecForTrack(codecs, track);
  if (!codec) return common::Fail(codec.error());
  sdp::AcceptedCodec accepted;
  accepted.kind = std::string(media::MediaKindText(track.Kind()));
  accepted.encoding_name = EncodingName(codec->capability.mimeType);
  accepted.clock_rate = codec->capability.clockRate;
  accepted.channels = codec->capability.channels;
  for (const media::RtcpFeedback& feedback : codec->capability.rtcpFeedback) {
    accepted.feedback.push_back({feedback.type, feedback.parameter});
  }
  for (const media::RtpHeaderExtensionParameters& extension : codecs.HeaderExtensions(track.Kind())) {
    accepted.header_extension_uris.push_back(extension.uri);
  }
  accepted.source =
      sdp::AnswerSource{transceiver.sender->Ssrc(), track.StreamId(), track.StreamId(), track.Id()};
  return accepted;
}

// "VP8 video", "Opus audio": how an error names what the offer lacks.
std::string Described(const sdp::AcceptedCodec& codec) {
  std::string name = codec.encoding_name;
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return name + ' ' + codec.kind;
}

std::string NothingAccepted(std::span<const sdp::AcceptedCodec> codecs) {
  if (codecs.empty()) return "offer has no section this connection can send in";
  if (codecs.size() == 1) return "offer has no " + Described(codecs.front());
  std::string text = "offer has neither " + Described(codecs.front());
  for (std::size_t i = 1; i + 1 < codecs.size(); ++i) text += ", " + Described(codecs[i]);
  return text + " nor " + Described(codecs.back());
}

// RFC 8842 section 5: the answerer picks. Passive keeps us the DTLS server; only an offerer that
// insists on being the server (passive) makes us the client.
common::Result<dtls::Role> DtlsRoleFor(std::optional<sdp::SetupRole> offered) {
  if (offered == sdp::SetupRole::kHoldconn)
    return common::Fail("offer holds the connection (setup:holdconn)");
  return offered == sdp::SetupRole::kPassive ? dtls::Role::kClient : dtls::Role::kServer;
}

// Under BUNDLE every accepted section uses the transport of the first (RFC 8843 section 7.3.1):
// its ICE credentials, fingerprint, setup and candidates, else the session's. An offerer that
// gathers per section before bundling (aiortc) lists other credentials and candidates in the later
// ones, which would only draw failing checks.
common::Status ReadBundleTransport(const sdp::SessionDescription& parsed, std::size_t first,
                                   sdp::RemoteDescription& remote) {
  sdp::SessionDescription transport = parsed;
  transport.media = {parsed.media[first]};
  auto read = sdp::ReadAnswer(transport);
  if (!read) return common::Fail(read.error());
  remote.ice_ufrag = std::move(read->ice_ufrag);
  remote.ice_pwd = std::move(read->ice_pwd);
  remote.fingerprints = std::move(read->fingerprints);
  remote.setup = read->setup;
  remote.candidates = std::move(read->candidates);
  remote.end_of_candidates = read->end_of_candidates;
  return {};
}

}  // namespace

common::Result<RemoteOffer> ReadRemoteOffer(sdp::SessionDescription parsed,
                                            const media::CodecRegistry& codecs,
                                            std::span<const Transceiver> transceivers) {
  auto remote = sdp::ReadAnswer(parsed);
  if (!remote) return common::Fail(remote.error());
  RemoteOffer offer;
  for (const Transceiver& transceiver : transceivers) {
    auto codec = SendingCodec(codecs, transceiver);
    if (!codec) return common::Fail(codec.error());
    offer.codecs.push_back(std::move(*codec));
  }
  const auto sections = sdp::AcceptedSections(remote->media, remote->bundle_mids, offer.codecs);
  offer.mids.resize(transceivers.size());
  std::optional<std::size_t> first;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    if (!sections[s]) continue;
    if (!first) first = s;
    const sdp::RemoteMedia& section = remote->media[s];
    if (!section.rtcp_mux) {
      return common::Fail(
          fmt::format("offer section \"{}\" has no rtcp-mux; this connection sends RTP and RTCP on one port",
                      section.mid));
    }
    offer.mids[*sections[s]] = section.mid;
  }
  if (!first) return common::Fail(NothingAccepted(offer.codecs));
  if (auto read = ReadBundleTransport(parsed, *first, *remote); !read) return common::Fail(read.error());
  auto role = DtlsRoleFor(remote->setup);
  if (!role) return common::Fail(role.error());
  offer.dtlsRole = *role;
  offer.parsed = std::move(parsed);
  offer.remote = std::move(*remote);
  return offer;
}

sdp::AnswerParams BuildAnswerParams(const RemoteOffer& offer, const OfferIdentity& identity,
                                    std::uint64_t version) {
  sdp::AnswerParams params;
  params.session_id = identity.sessionId;
  params.session_version = version;
  params.fingerprint_algorithm = identity.fingerprintAlgorithm;
  params.fingerprint = identity.fingerprint;
  params.ice_ufrag = identity.iceUfrag;
  params.ice_pwd = identity.icePwd;
  params.setup = offer.dtlsRole == dtls::Role::kServer ? sdp::SetupRole::kPassive : sdp::SetupRole::kActive;
  params.codecs = offer.codecs;
  return params;
}

std::vector<std::string> RtpCandidateLines(std::span<const ice::Candidate> candidates) {
  std::vector<std::string> lines;
  lines.reserve(candidates.size());
  for (ice::Candidate candidate : candidates) {
    candidate.component = 1;
    lines.push_back(ice::FormatCandidate(candidate));
  }
  return lines;
}

}  // namespace rtc::pc
