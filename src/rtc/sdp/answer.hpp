#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "rtc/sdp/media_types.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::sdp {

// Our sending source in an accepted section: its SSRC (RFC 5576) and MediaStream ids (RFC 8830).
struct AnswerSource {
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id;
  std::string track_id;
};

// A codec the answerer takes for sections of one kind, with the feedback and header extensions it
// understands; the answer keeps those the offer also lists, under the offer's numbers.
struct AcceptedCodec {
  std::string kind;           // "video" or "audio"
  std::string encoding_name;  // "VP8", "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::vector<RtcpFeedback> feedback;
  std::vector<std::string> header_extension_uris;
  // Set when the answerer sends this codec's track instead of receiving it: the codec then takes
  // one section only, sendonly, with the source's ssrc and msid lines.
  std::optional<AnswerSource> source;
};

struct AnswerParams {
  std::uint64_t session_id = 0;  // random, below 2^63 (RFC 8829 section 5.3.1)
  std::uint64_t session_version = 0;
  std::string fingerprint_algorithm;  // e.g. "sha-256"
  std::string fingerprint;            // upper-case hex byte pairs joined by ':'
  std::string ice_ufrag;
  std::string ice_pwd;
  SetupRole setup = SetupRole::kActive;  // RFC 8842 section 5: the answerer picks active or passive
  std::vector<AcceptedCodec> codecs;
  std::vector<std::string> candidates;  // "candidate:..." texts, written in the first accepted section
  bool gathering_complete = false;
};

// For each offered section, the index in `codecs` of the codec it is accepted with, or nullopt when
// it is rejected. A section takes the first codec of its kind that it lists and that is free: a
// receiving codec takes every such section, a sending one only the first that receives (recvonly
// or sendrecv). The answer has one transport, so with a BUNDLE group in the offer only the group's
// sections are accepted, and without one only the first acceptable section.
std::vector<std::optional<std::size_t>> AcceptedSections(std::span<const RemoteMedia> offered,
                                                         std::span<const std::string> bundle_mids,
                                                         std::span<const AcceptedCodec> codecs);

// The answer to `offer`, section by section as AcceptedSections decides, each accepted one with its
// single codec: recvonly for a receiving codec (inactive when the offer does not send), sendonly
// for a sending one; every other section is rejected with port 0 (RFC 8829 section 5.3.1). The
// accepted sections form the answer's BUNDLE group when the offer has one. Fails with the reader's
// error for a malformed offered media attribute.
common::Result<std::string> WriteAnswer(const SessionDescription& offer, const AnswerParams& params);

}  // namespace rtc::sdp
