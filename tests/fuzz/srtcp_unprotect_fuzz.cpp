// SRTCP packets from viewers (RFC 3711, RFC 7714), with random keys.
#include <cstddef>
#include <cstdint>
#include <span>

#include "srtp_fuzz_case.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 65536) return 0;
  fuzz::SrtpCase(std::span(data, size), fuzz::SrtpKind::kRtcp).Run();
  return 0;
}
