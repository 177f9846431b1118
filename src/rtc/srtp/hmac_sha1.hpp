#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result.hpp"

namespace rtc::srtp {

// HMAC-SHA1 (RFC 2104) keyed once: the hash states after the inner and the outer padded key are
// kept, and each tag starts from copies of them, so a tag hashes only the message and the inner
// digest, and allocates nothing.
class HmacSha1 {
 public:
  static constexpr std::size_t kDigestLength = 20;

  static common::Result<HmacSha1> Create(std::span<const std::uint8_t> key);
  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;
  ~HmacSha1();

  // HMAC(key, first || second), its first out.size() (at most kDigestLength) bytes.
  bool Tag(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
           std::span<std::uint8_t> out);

  // The keyed states, for the caller's prefetch.
  const void* State() const { return states_.get(); }

 private:
  struct States;
  explicit HmacSha1(std::unique_ptr<States> states);
  std::unique_ptr<States> states_;
};

}  // namespace rtc::srtp
