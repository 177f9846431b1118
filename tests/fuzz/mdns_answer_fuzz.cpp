// Multicast DNS responses arriving while a ".local" candidate address is resolved (RFC 6762).
//
// Input: a name length byte and the name looked up, then the response.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_input.hpp"
#include "rtc/ice/mdns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 9000) return 0;  // an mDNS message fits one jumbo frame (RFC 6762 section 17)
  fuzz::InputSplitter in(std::span(data, size));
  const auto name = fuzz::AsText(in.Take(in.TakeByte()));
  (void)rtc::ice::IsMdnsName(name);
  (void)rtc::ice::ParseMdnsAnswer(in.Rest(), name);

  // Our own query is a well-formed message that answers nothing.
  if (const auto query = rtc::ice::BuildMdnsQuery(name)) {
    const auto answer = rtc::ice::ParseMdnsAnswer(*query, name);
    fuzz::Require(answer.has_value() && !answer->has_value(), "a query reads as no answer");
  }
  return 0;
}
