#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace common {

// Bytes from the kernel's CSPRNG (getrandom). Never fails on Linux 3.17+ once the pool is ready.
void RandomBytes(std::span<std::uint8_t> out);
std::uint32_t RandomU32();
std::uint64_t RandomU64();
// A random text of `length` characters drawn from [A-Za-z0-9+/], for ICE credentials.
std::string RandomIceChars(std::size_t length);

}  // namespace common
