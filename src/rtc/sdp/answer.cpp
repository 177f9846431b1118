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

// An answerer that only receives: recvonly against a sending offer, else inactive (RFC 3264 section 6.1).
Direction AnswerDirection(Direction offered) {
  bool offer_sends = offered == Direction::kSendRecv || offered == Direction::kSendOnly;
  return offer_sends ? Direction::kRecvOnly : Direction::kInactive;
}

struct Accepted {
  const AcceptedCodec* local = nullptr;
  RemoteCodec codec;
};

std::optional<Accepted> Accept(const RemoteMedia& media, const AnswerParams& params) {
  for (const AcceptedCodec& local : params.codecs) {
    if (local.kind != media.kind) continue;
    auto codec = MatchCodec(media, local.encoding_name, local.clock_rate, local.channels);
    if (codec) return Accepted{&local, std::move(*codec)};
  }
  return std::nullopt;
}

void WriteRejected(std::string& out, const MediaDescription& section, const RemoteMedia& media) {
  Add(out, "m=" + section.media + " 0 " + section.proto + ' ' + section.formats.front());
  Add(out, "c=" + std::string(kAnyAddress));
  if (!media.mid.empty()) Add(out, "a=mid:" + media.mid);
  Add(out, "a=inactive");
}

void WriteAccepted(std::string& out, const MediaDescription& section, const RemoteMedia& media,
                   const Accepted& accepted, const AnswerParams& params) {
  const RemoteCodec& codec = accepted.codec;
  std::string pt = std::to_string(codec.payload_type);
  Add(out, "m=" + section.media + ' ' + std::string(kPlaceholderPort) + ' ' + section.proto + ' ' + pt);
  Add(out, "c=" + std::string(kAnyAddress));
  if (!media.mid.empty()) Add(out, "a=mid:" + media.mid);
  Add(out, "a=ice-ufrag:" + params.ice_ufrag);
  Add(out, "a=ice-pwd:" + params.ice_pwd);
  Add(out, "a=fingerprint:" + params.fingerprint_algorithm + ' ' + params.fingerprint);
  Add(out, "a=setup:" + std::string(SetupRoleText(params.setup)));
  Add(out, "a=" + std::string(DirectionText(AnswerDirection(media.direction))));
  if (section.Find("rtcp-mux") != nullptr) Add(out, "a=rtcp-mux");
  if (section.Find("rtcp-rsize") != nullptr) Add(out, "a=rtcp-rsize");
  std::string rtpmap = "a=rtpmap:" + pt + ' ' + codec.encoding_name + '/' + std::to_string(codec.clock_rate);
  if (codec.channels != 0) rtpmap += '/' + std::to_string(codec.channels);
  Add(out, rtpmap);
  if (!codec.fmtp.empty()) Add(out, "a=fmtp:" + pt + ' ' + codec.fmtp);
  for (const RtcpFeedback& fb : codec.feedback) {
    if (std::ranges::find(accepted.local->feedback, fb) == accepted.local->feedback.end()) continue;
    Add(out, "a=rtcp-fb:" + pt + ' ' + fb.type + (fb.parameter.empty() ? "" : ' ' + fb.parameter));
  }
  for (const HeaderExtension& ext : media.header_extensions) {
    if (std::ranges::find(accepted.local->header_extension_uris, ext.uri) ==
        accepted.local->header_extension_uris.end()) {
      continue;
    }
    Add(out, "a=extmap:" + std::to_string(ext.id) + ' ' + ext.uri);
  }
}

void WriteCandidates(std::string& out, const AnswerParams& params) {
  for (const std::string& candidate : params.candidates) Add(out, "a=" + candidate);
  if (params.gathering_complete) Add(out, "a=end-of-candidates");
}

}  // namespace

common::Result<std::string> WriteAnswer(const SessionDescription& offer, const AnswerParams& params) {
  std::vector<RemoteMedia> media;
  std::vector<std::optional<Accepted>> accepted;
  std::string bundle = "a=group:BUNDLE";
  for (const MediaDescription& section : offer.media) {
    auto read = ReadMediaSection(section);
    if (!read) return std::unexpected(read.error());
    accepted.push_back(read->Rejected() ? std::nullopt : Accept(*read, params));
    if (accepted.back() && !read->mid.empty()) bundle += ' ' + read->mid;
    media.push_back(std::move(*read));
  }

  std::string out;
  Add(out, "v=0");
  Add(out, "o=- " + std::to_string(params.session_id) + ' ' + std::to_string(params.session_version) + ' ' +
               std::string(kAnyAddress));
  Add(out, "s=-");
  Add(out, "t=0 0");
  Add(out, bundle);
  if (offer.Find("extmap-allow-mixed") != nullptr) Add(out, "a=extmap-allow-mixed");
  bool candidates_written = false;
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    if (!accepted[i]) {
      WriteRejected(out, offer.media[i], media[i]);
      continue;
    }
    WriteAccepted(out, offer.media[i], media[i], *accepted[i], params);
    if (!candidates_written) WriteCandidates(out, params);
    candidates_written = true;
  }
  return out;
}

}  // namespace rtc::sdp
