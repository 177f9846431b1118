#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace rtc::dtls {

// Certificate fingerprints as SDP carries them (RFC 8122 section 5):
//
//   fingerprint = 2UHEX *(":" 2UHEX)   ; e.g. "4A:AD:B9:..."
//
// Formatting writes upper-case hex; parsing also accepts lower case, as peers do send it.
std::string FormatFingerprint(std::span<const std::uint8_t> digest);
common::Result<std::vector<std::uint8_t>> ParseFingerprint(std::string_view text);

}  // namespace rtc::dtls
