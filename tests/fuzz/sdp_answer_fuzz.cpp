// SDP answers from viewers: the text parse, then what the offerer reads out of it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_input.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/sdp/session_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Browser answers are a few kilobytes; longer inputs only repeat line work.
  if (size > 65536) return 0;
  const auto description = rtc::sdp::Parse(fuzz::AsText(std::span(data, size)));
  if (!description) return 0;

  const auto answer = rtc::sdp::ReadAnswer(*description);
  if (answer) {
    fuzz::Require(!answer->fingerprints.empty(), "an accepted answer has a fingerprint");
    fuzz::Require(!answer->ice_ufrag.empty() && !answer->ice_pwd.empty(),
                  "an accepted answer has ICE credentials");
  }
  for (const rtc::sdp::MediaDescription& section : description->media) {
    (void)rtc::sdp::ReadMediaSection(section);
  }

  // A description the parser accepted must be written in a form it accepts again.
  const std::string written = rtc::sdp::Write(*description);
  const auto again = rtc::sdp::Parse(written);
  fuzz::Require(again.has_value(), "a written description parses");
  fuzz::Require(again->media.size() == description->media.size(),
                "the written description keeps its sections");
  fuzz::Require(rtc::sdp::Write(*again) == written, "writing what was written changes nothing");
  const auto answerAgain = rtc::sdp::ReadAnswer(*again);
  fuzz::Require(answerAgain.has_value() == answer.has_value(),
                "the written description reads as the same answer");
  if (answer) {
    fuzz::Require(answerAgain->media.size() == answer->media.size() &&
                      answerAgain->fingerprints == answer->fingerprints &&
                      answerAgain->ice_ufrag == answer->ice_ufrag &&
                      answerAgain->candidates == answer->candidates,
                  "the written description keeps what the answer says");
  }
  return 0;
}
