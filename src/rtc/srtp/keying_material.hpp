#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "rtc/srtp/profile.hpp"

namespace rtc::srtp {

struct MasterKey {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> salt;
};

// Bytes to request from the DTLS exporter ("EXTRACTOR-dtls_srtp") for `profile`: two keys and two
// salts (RFC 5764 section 4.2).
std::size_t ExportedKeyingMaterialLength(Profile profile);

// Splits the exporter output, laid out as client key | server key | client salt | server salt
// (RFC 5764 section 4.2), into (local, remote) master keys for this side's DTLS role.
common::Result<std::pair<MasterKey, MasterKey>> SplitExportedKeyingMaterial(
    Profile profile, std::span<const std::uint8_t> exported, bool isClient);

}  // namespace rtc::srtp
