#pragma once

#include <cstddef>
#include <cstdint>

// Ingest: Sidecar's StartRTP, readVideoRTP, readAudioRTP and noteEncoderStarted (state.hpp) own
// the two loopback sockets, the loops reading them (joined by the destructor, in ingest.cpp), the
// service-wide counters and last timestamps, and the video packets kept for retransmission. Each
// parsed packet goes to the viewers through the fan-out (fan_out.hpp).
namespace sidecar {

// How often each stream's packet line appears after the first three.
inline constexpr std::int64_t kVideoLogEvery = 600;
inline constexpr std::int64_t kAudioLogEvery = 1000;

// Each ingest socket's kernel receive buffer: a key frame of a high-rate encode arrives as a
// burst of 1500-byte datagrams, which must wait there while the fan-out is busy rather than be
// dropped (the default holds about 90 of them).
inline constexpr std::size_t kIngestReceiveBuffer = 4 * 1024 * 1024;

// Packets 1 to 3, then every multiple of `every`.
inline bool ingestLogDue(std::int64_t count, std::int64_t every) { return count <= 3 || count % every == 0; }

}  // namespace sidecar
