#include "rtc/sdp/answer.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "rtc/sdp/remote_description.hpp"

namespace rtc::sdp {
namespace {

// JSEP's unspecified address and placeholder port for o=, c= and m= (RFC 8829 section 5.3.1).
constexpr std::string_view kAnyAddress = "IN IP4 0.0.0.0";
constexpr std::string_view kPlaceholderPort = "9";

void Add(std::string& out, std::string_view line) {
  out += line;
  out += "\r\n";
}

// A receiving answerer is recvonly against a sending offer, else inactive (RFC 3264 section 6.1);
// a sending one only takes sections the offerer receives on.
Direction AnswerDirection(Direction offered, bool sends) {
  if (sends) return Direction::kSendOnly;
  bool offer_sends = offered == Direction::kSendRecv || offered == Direction::kSendOnly;
  return offer_sends ? Direction::kRecvOnly : Direction::kInactive;
}

bool Receives(Direction direction) {
  return direction == Direction::kSendRecv || direction == Direction::kRecvOnly;
}

// Whether `codec` may take `section`; a sending codec already placed may not take another.
bool Fits(const RemoteMedia& section, const AcceptedCodec& codec, bool already_placed) {
  if (codec.kind != section.kind) return false;
  if (codec.source && (already_placed || !Receives(section.direction))) return false;
  return MatchCodec(section, codec.encoding_name, codec.clock_rate, codec.channels).has_value();
}

bool InBundle(const RemoteMedia& section, std::span<const std::string> bundle_mids) {
  return std::ranges::find(bundle_mids, section.mid) != bundle_mids.end();
}

struct Accepted {
  const AcceptedCodec* local = nullptr;
  RemoteCodec codec;
};

std::optional<Accepted> AcceptedFor(const RemoteMedia& section, std::optional<std::size_t> index,
                                    const AnswerParams& params) {
  if (!index) return std::nullopt;
  const AcceptedCodec& local = params.codecs[*index];
  auto codec = MatchCodec(section, local.encoding_name, local.clock_rate, local.channels);
  if (!codec) return std::nullopt;
  return Accepted{&local, std::move(*codec)};
}

void WriteRejected(std::string& out, const MediaDescription& section, const RemoteMedia& media) {
  Add(out, "m=" + section.media + " 0 " + section.proto + ' ' + section.formats.front());
  Add(out, "c=" + std::string(kAnyAddress));
  if (!media.mid.empty()) Add(out, "a=mid:" + media.mid);
  Add(out, "a=inactive");
}

// a=ssrc (RFC 5576 section 4.1) and a=msid (RFC 8830 section 2) for the source we send.
void WriteSource(std::string& out, const AnswerSource& source) {
  const std::string ssrc = "a=ssrc:" + std::to_string(source.ssrc);
  Add(out, ssrc + " cname:" + source.cname);
  Add(out, ssrc + " msid:" + source.stream_id + ' ' + source.track_id);
  Add(out, "a=msid:" + source.stream_id + ' ' + source.track_id);
}

void WriteAccepted(std::string& out, const MediaDescription& section, const RemoteMedia& media,
                   const Accepted& accepted, const AnswerParams& params) {
  const RemoteCodec& codec = accepted.codec;
  const AcceptedCodec& local = *accepted.local;
  std::string pt = std::to_string(codec.payload_type);
  Add(out, "m=" + section.media + ' ' + std::string(kPlaceholderPort) + ' ' + section.proto + ' ' + pt);
  Add(out, "c=" + std::string(kAnyAddress));
  if (!media.mid.empty()) Add(out, "a=mid:" + media.mid);
  Add(out, "a=ice-ufrag:" + params.ice_ufrag);
  Add(out, "a=ice-pwd:" + params.ice_pwd);
  Add(out, "a=fingerprint:" + params.fingerprint_algorithm + ' ' + params.fingerprint);
  Add(out, "a=setup:" + std::string(SetupRoleText(params.setup)));
  Add(out, "a=" + std::string(DirectionText(AnswerDirection(media.direction, local.source.has_value()))));
  if (media.rtcp_mux) Add(out, "a=rtcp-mux");
  if (media.rtcp_rsize) Add(out, "a=rtcp-rsize");
  std::string rtpmap = "a=rtpmap:" + pt + ' ' + codec.encoding_name + '/' + std::to_string(codec.clock_rate);
  if (codec.channels != 0) rtpmap += '/' + std::to_string(codec.channels);
  Add(out, rtpmap);
  if (!codec.fmtp.empty()) Add(out, "a=fmtp:" + pt + ' ' + codec.fmtp);
  for (const RtcpFeedback& fb : codec.feedback) {
    if (std::ranges::find(local.feedback, fb) == local.feedback.end()) continue;
    Add(out, "a=rtcp-fb:" + pt + ' ' + fb.type + (fb.parameter.empty() ? "" : ' ' + fb.parameter));
  }
  for (const HeaderExtension& ext : media.header_extensions) {
    if (std::ranges::find(local.header_extension_uris, ext.uri) == local.header_extension_uris.end())
      continue;
    Add(out, "a=extmap:" + std::to_string(ext.id) + ' ' + ext.uri);
  }
  if (local.source) WriteSource(out, *local.source);
}

void WriteCandidates(std::string& out, const AnswerParams& params) {
  for (const std::string& candidate : params.candidates) Add(out, "a=" + candidate);
  if (params.gathering_complete) Add(out, "a=end-of-candidates");
}

}  // namespace

std::vector<std::optional<std::size_t>> AcceptedSections(std::span<const RemoteMedia> offered,
                                                         std::span<const std::string> bundle_mids,
                                                         std::span<const AcceptedCodec> codecs) {
  std::vector<std::optional<std::size_t>> accepted(offered.size());
  std::vector<bool> placed(codecs.size(), false);
  bool any = false;
  for (std::size_t s = 0; s < offered.size(); ++s) {
    const RemoteMedia& section = offered[s];
    if (section.Rejected()) continue;
    // One transport: the offer's bundle, or without one a single section.
    if (bundle_mids.empty() ? any : !InBundle(section, bundle_mids)) continue;
    for (std::size_t c = 0; c < codecs.size(); ++c) {
      if (!Fits(section, codecs[c], placed[c])) continue;
      accepted[s] = c;
      placed[c] = true;
      any = true;
      break;
    }
  }
  return accepted;
}

common::Result<std::string> WriteAnswer(const SessionDescription& offer, const AnswerParams& params) {
  // Sections read as the connection read them, or the answer could accept others than it sends in.
  const Direction session_direction = SessionDirection(offer);
  std::vector<RemoteMedia> media;
  for (const MediaDescription& section : offer.media) {
    auto read = ReadMediaSection(section, session_direction);
    if (!read) return std::unexpected(read.error());
    media.push_back(std::move(*read));
  }
  const std::vector<std::string> offered_bundle = BundleMids(offer);
  const auto sections = AcceptedSections(media, offered_bundle, params.codecs);
  std::string bundle = "a=group:BUNDLE";
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (sections[i] && !media[i].mid.empty()) bundle += ' ' + media[i].mid;
  }

  std::string out;
  Add(out, "v=0");
  Add(out, "o=- " + std::to_string(params.session_id) + ' ' + std::to_string(params.session_version) + ' ' +
               std::string(kAnyAddress));
  Add(out, "s=-");
  Add(out, "t=0 0");
  if (!offered_bundle.empty()) Add(out, bundle);
  if (offer.Find("extmap-allow-mixed") != nullptr) Add(out, "a=extmap-allow-mixed");
  bool candidates_written = false;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    const auto accepted = AcceptedFor(media[i], sections[i], params);
    if (!accepted) {
      WriteRejected(out, offer.media[i], media[i]);
      continue;
    }
    WriteAccepted(out, offer.media[i], media[i], *accepted, params);
    if (!candidates_written) WriteCandidates(out, params);
    candidates_written = true;
  }
  return out;
}

}  // namespace rtc::sdp
