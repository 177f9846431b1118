#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// What a WHEP player writes besides its offer or answer, read apart from the endpoint so the
// parsers can be tested and fuzzed without the service.
namespace sidecar {

// An "application/trickle-ice-sdpfrag" body (RFC 8840 section 9), or the same lines of a whole
// description.
struct TrickleFragment {
  std::string iceUfrag;  // the first a=ice-ufrag, empty when there is none
  std::string icePwd;
  std::string mid;                      // the first a=mid
  std::vector<std::string> candidates;  // each "candidate:..." as written
  bool endOfCandidates = false;
};

// Fails on a line that is not "<letter>=<text>", or a candidate or credential without a value.
common::Result<TrickleFragment> parseTrickleFragment(std::string_view body);

// What a request's If-Match field says about the session's entity tag (RFC 9110 section 13.1.1,
// strong comparison).
enum class IfMatch { kAbsent, kAny, kMatches, kDiffers };
IfMatch compareIfMatch(std::string_view field, std::string_view etag);

}  // namespace sidecar
