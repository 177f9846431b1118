#pragma once

#include <cstdint>

namespace sidecar {

// How often each stream's packet line appears after the first three.
inline constexpr std::int64_t kVideoLogEvery = 600;
inline constexpr std::int64_t kAudioLogEvery = 1000;

// Packets 1 to 3, then every multiple of `every`.
inline bool ingestLogDue(std::int64_t count, std::int64_t every) { return count <= 3 || count % every == 0; }

}  // namespace sidecar
