// What a WHEP player sends with a PATCH: the If-Match field and the trickle-ice-sdpfrag body.
// Input: one byte n, then n bytes of If-Match field, then the body.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "rtc/ice/candidate.hpp"
#include "sidecar/whep_input.hpp"

namespace {

constexpr std::string_view kETag = "\"0123456789abcdef0123456789abcdef\"";

void CheckIfMatch(std::string_view field) {
  const sidecar::IfMatch result = sidecar::compareIfMatch(field, kETag);
  if (result == sidecar::IfMatch::kMatches) {
    fuzz::Require(field.find(kETag) != std::string_view::npos, "a matching field names the tag");
  }
  // The tag added to any list matches, unless the field is the wildcard.
  const std::string listed = std::string(field) + "," + std::string(kETag);
  const sidecar::IfMatch with_tag = sidecar::compareIfMatch(listed, kETag);
  fuzz::Require(with_tag == sidecar::IfMatch::kMatches || with_tag == sidecar::IfMatch::kAny,
                "a field listing the tag matches");
}

// Every value the parser keeps was written in the body as a line of its own.
void CheckFragment(std::string_view body, const sidecar::TrickleFragment& fragment) {
  for (const std::string& candidate : fragment.candidates) {
    fuzz::Require(
        candidate.size() > std::string_view("candidate:").size() && candidate.starts_with("candidate:"),
        "a kept candidate has a value");
    fuzz::Require(body.find("a=" + candidate) != std::string_view::npos, "a kept candidate was written");
    // The connection parses each candidate it is handed.
    (void)rtc::ice::ParseCandidate(candidate);
  }
  if (!fragment.iceUfrag.empty()) {
    fuzz::Require(body.find("a=ice-ufrag:" + fragment.iceUfrag) != std::string_view::npos,
                  "a kept ufrag was written");
  }
  if (!fragment.icePwd.empty()) {
    fuzz::Require(body.find("a=ice-pwd:" + fragment.icePwd) != std::string_view::npos,
                  "a kept pwd was written");
  }
  if (fragment.endOfCandidates) {
    fuzz::Require(body.find("a=end-of-candidates") != std::string_view::npos,
                  "end-of-candidates was written");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Real fragments are a few hundred bytes; longer inputs only repeat line work.
  if (size > 65536) return 0;
  fuzz::InputSplitter input(std::span(data, size));
  const std::uint8_t field_size = input.TakeByte();
  CheckIfMatch(fuzz::AsText(input.Take(field_size)));

  const std::string_view body = fuzz::AsText(input.Rest());
  const auto fragment = sidecar::parseTrickleFragment(body);
  if (fragment) CheckFragment(body, *fragment);
  return 0;
}
