#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "rtc/sdp/media_types.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::sdp {

// A codec the answerer receives for sections of one kind, with the feedback and header extensions
// it understands; the answer keeps those the offer also lists, under the offer's numbers.
struct AcceptedCodec {
  std::string kind;           // "video" or "audio"
  std::string encoding_name;  // "VP8", "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;
  std::vector<RtcpFeedback> feedback;
  std::vector<std::string> header_extension_uris;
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

// A receive-only answer to `offer`: each section whose kind has an accepted codec the offer lists
// is accepted with that one codec (recvonly, or inactive when the offer does not send); every
// other section is rejected with port 0 (RFC 8829 section 5.3.1). The accepted sections form one
// BUNDLE group. Fails with the reader's error for a malformed offered media attribute.
common::Result<std::string> WriteAnswer(const SessionDescription& offer, const AnswerParams& params);

}  // namespace rtc::sdp
