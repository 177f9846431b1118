#pragma once

#include <cstddef>
#include <optional>

#include "common/result.hpp"

// The process's open-files budget: raised to what the system allows at start, and a reserve that
// peers may not take, so the encoder, its probe and the control API always find descriptors.
namespace sidecar {

// Descriptors peer creation leaves free: an encoder start takes a pipe and its child a few more,
// the audio probe as many again, and the control API one per new client.
inline constexpr std::size_t kDescriptorReserve = 64;

// Raises the soft RLIMIT_NOFILE to the hard one. Fails (saying from what to what) when the
// system refuses; the process keeps the limit it had then.
common::Status raiseOpenFilesLimit();

// Descriptors open in this process, counted from /proc/self/fd; nullopt when that cannot be read.
std::optional<std::size_t> openDescriptors();

// Fails while fewer than `reserve` descriptors are left under the soft limit. Passes when the
// count cannot be made: refusing every peer then would be worse than the shortage it guards.
common::Status checkDescriptorReserve(std::size_t reserve = kDescriptorReserve);

}  // namespace sidecar
