#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"

namespace rtc::srtp {

using CounterBlock = std::array<std::uint8_t, 16>;

// RFC 3711 section 4.1.1 counter block for packet `index` of `ssrc`:
//   IV = (k_s * 2^16) XOR (SSRC * 2^64) XOR (i * 2^16)
// `salt` is the 112-bit session salt; SRTCP passes its 31-bit index as i.
CounterBlock CounterModeIv(std::span<const std::uint8_t, 14> salt, std::uint32_t ssrc, std::uint64_t index);

// AES-128 in counter mode with the key set once; each Apply only loads a new counter block, so
// the per-packet cost is the keystream itself.
class AesCounterMode {
 public:
  static common::Result<AesCounterMode> Create(std::span<const std::uint8_t> key);
  AesCounterMode(AesCounterMode&&) noexcept;
  AesCounterMode& operator=(AesCounterMode&&) noexcept;
  ~AesCounterMode();

  // XORs `data` in place with the keystream that starts at counter block `iv`.
  bool Apply(const CounterBlock& iv, std::span<std::uint8_t> data);

 private:
  struct Handles;
  explicit AesCounterMode(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace rtc::srtp
