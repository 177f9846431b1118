#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "rtc/srtp/keying_material.hpp"
#include "rtc/srtp/profile.hpp"

namespace rtc::srtp {

// RFC 3711 section 4.3.1 labels.
enum class KeyLabel : std::uint8_t {
  kRtpCipher = 0x00,
  kRtpAuth = 0x01,
  kRtpSalt = 0x02,
  kRtcpCipher = 0x03,
  kRtcpAuth = 0x04,
  kRtcpSalt = 0x05,
};

enum class Protocol { kRtp, kRtcp };

struct SessionKeys {
  std::vector<std::uint8_t> cipherKey;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> authKey;  // empty for AEAD profiles
};

// `length` bytes of the AES-CM PRF for `label` with key derivation rate 0 (RFC 3711 section 4.3.1,
// section 4.3.3). A 96-bit master salt (RFC 7714 section 11) is used as its high-order bytes.
common::Result<std::vector<std::uint8_t>> DeriveSessionKey(std::span<const std::uint8_t> masterKey,
                                                           std::span<const std::uint8_t> masterSalt,
                                                           KeyLabel label, std::size_t length);

// The session cipher key, salt and (for RFC 3711 profiles) auth key for one protocol.
common::Result<SessionKeys> DeriveSessionKeys(Profile profile, const MasterKey& master, Protocol protocol);

}  // namespace rtc::srtp
