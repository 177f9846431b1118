// Candidate lines from remote descriptions and trickled candidates (RFC 8839 section 5.1).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "rtc/ice/candidate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Far longer than any real candidate line; longer ones only repeat work.
  if (size > 4096) return 0;
  const auto candidate = rtc::ice::ParseCandidate(fuzz::AsText(std::span(data, size)));
  if (!candidate) return 0;
  const rtc::ice::CandidateUsability usability = rtc::ice::UsabilityOf(*candidate);
  (void)rtc::ice::TypePreference(candidate->type);

  // What the stack writes for a candidate it keeps must read back as the same candidate.
  if (usability != rtc::ice::CandidateUsability::kUsable) return 0;
  const std::string text = rtc::ice::FormatCandidate(*candidate);
  const auto again = rtc::ice::ParseCandidate(text);
  fuzz::Require(again.has_value(), "a formatted candidate parses");
  fuzz::Require(*again == *candidate, "a formatted candidate reads back unchanged");
  return 0;
}
