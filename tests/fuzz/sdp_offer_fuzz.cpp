// SDP offers from WHEP players: the text parse, what the answerer reads out of it, the matching of
// the service's two sending tracks to its sections and the answer written back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "rtc/sdp/answer.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/sdp/session_description.hpp"

namespace {

// The service's tracks as the connection offers them to an answer: VP8 video and Opus audio.
std::vector<rtc::sdp::AcceptedCodec> ServiceCodecs() {
  rtc::sdp::AcceptedCodec video;
  video.kind = "video";
  video.encoding_name = "VP8";
  video.clock_rate = 90000;
  video.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  video.header_extension_uris = {"urn:ietf:params:rtp-hdrext:sdes:mid",
                                 "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"};
  video.source = rtc::sdp::AnswerSource{0x11223344, "stream", "stream", "video"};
  rtc::sdp::AcceptedCodec audio;
  audio.kind = "audio";
  audio.encoding_name = "opus";
  audio.clock_rate = 48000;
  audio.channels = 2;
  audio.feedback = {{"transport-cc", ""}};
  audio.header_extension_uris = {"urn:ietf:params:rtp-hdrext:sdes:mid"};
  audio.source = rtc::sdp::AnswerSource{0x55667788, "stream", "stream", "audio"};
  return {video, audio};
}

rtc::sdp::AnswerParams ServiceParams() {
  rtc::sdp::AnswerParams params;
  params.session_id = 1;
  params.session_version = 2;
  params.fingerprint_algorithm = "sha-256";
  params.fingerprint =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  params.ice_ufrag = "ufrag";
  params.ice_pwd = "passwordpasswordpassword";
  params.setup = rtc::sdp::SetupRole::kPassive;
  params.codecs = ServiceCodecs();
  params.candidates = {"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host"};
  params.gathering_complete = true;
  return params;
}

// What the answer must say of each offered section: as many sections, in order; an accepted one
// with the one codec the matching chose under the offer's payload type, every other one port 0.
void CheckAnswer(const rtc::sdp::RemoteDescription& offer,
                 std::span<const std::optional<std::size_t>> accepted, const rtc::sdp::AnswerParams& params,
                 const rtc::sdp::SessionDescription& answer) {
  fuzz::Require(answer.media.size() == offer.media.size(), "the answer has a section per offered one");
  std::vector<std::string> accepted_mids;
  for (std::size_t i = 0; i < answer.media.size(); ++i) {
    const auto section = rtc::sdp::ReadMediaSection(answer.media[i]);
    fuzz::Require(section.has_value(), "an answer section reads");
    fuzz::Require(section->mid == offer.media[i].mid, "an answer section keeps the offered mid");
    fuzz::Require(section->Rejected() != accepted[i].has_value(),
                  "the answer accepts exactly the sections the tracks are sent in");
    if (!accepted[i]) continue;
    if (!section->mid.empty()) accepted_mids.push_back(section->mid);
    const rtc::sdp::AcceptedCodec& local = params.codecs[*accepted[i]];
    fuzz::Require(section->codecs.size() == 1, "an accepted section has one codec");
    fuzz::Require(section->direction == rtc::sdp::Direction::kSendOnly,
                  "a sending track's section is sendonly");
    const auto offered =
        rtc::sdp::MatchCodec(offer.media[i], local.encoding_name, local.clock_rate, local.channels);
    fuzz::Require(offered.has_value() && offered->payload_type == section->codecs.front().payload_type,
                  "an accepted section keeps the offer's payload type");
  }
  if (!offer.bundle_mids.empty()) {
    fuzz::Require(rtc::sdp::BundleMids(answer) == accepted_mids, "the answer bundles the accepted sections");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Browser offers are a few kilobytes; longer inputs only repeat line work.
  if (size > 65536) return 0;
  auto parsed = rtc::sdp::Parse(fuzz::AsText(std::span(data, size)));
  if (!parsed) return 0;
  // The answering connection reads an offer as it reads an answer, then matches its tracks.
  const auto offer = rtc::sdp::ReadAnswer(*parsed);
  if (!offer) return 0;
  const rtc::sdp::AnswerParams params = ServiceParams();
  const auto accepted = rtc::sdp::AcceptedSections(offer->media, offer->bundle_mids, params.codecs);
  for (std::size_t s = 0; s < accepted.size(); ++s) {
    if (!accepted[s]) continue;
    // The transport is the first accepted section's, read as a description of its own.
    rtc::sdp::SessionDescription transport = *parsed;
    transport.media = {parsed->media[s]};
    (void)rtc::sdp::ReadAnswer(transport);
    break;
  }

  const auto written = rtc::sdp::WriteAnswer(*parsed, params);
  fuzz::Require(written.has_value(), "an offer that reads is answered");
  const auto answer = rtc::sdp::Parse(*written);
  fuzz::Require(answer.has_value(), "a written answer parses");
  CheckAnswer(*offer, accepted, params, *answer);
  return 0;
}
