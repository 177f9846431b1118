#include "rtc/srtp/key_derivation.hpp"

#include "rtc/srtp/aes_counter_mode.hpp"

namespace rtc::srtp {

namespace {

// x = key_id XOR master_salt, key_id = label || r with r = 0 (no rekeying), both right-aligned in
// the 112-bit salt; the PRF input block is x * 2^16 (RFC 3711 section 4.3.1 and 4.3.3).
CounterBlock DerivationIv(std::span<const std::uint8_t> masterSalt, KeyLabel label) {
  CounterBlock iv{};
  for (std::size_t i = 0; i < masterSalt.size() && i < 14; ++i) iv[i] = masterSalt[i];
  constexpr std::size_t kLabelOctet = 7;  // 14-byte salt minus 7-byte key_id
  iv[kLabelOctet] ^= static_cast<std::uint8_t>(label);
  return iv;
}

}  // namespace

common::Result<std::vector<std::uint8_t>> DeriveSessionKey(std::span<const std::uint8_t> masterKey,
                                                           std::span<const std::uint8_t> masterSalt,
                                                           KeyLabel label, std::size_t length) {
  if (masterSalt.size() > 14) return common::Fail("SRTP master salt longer than 112 bits");
  auto prf = AesCounterMode::Create(masterKey);
  if (!prf) return common::FailWrapped("SRTP key derivation", prf.error());
  std::vector<std::uint8_t> out(length, 0);
  if (!prf->Apply(DerivationIv(masterSalt, label), out)) return common::Fail("SRTP key derivation failed");
  return out;
}

common::Result<SessionKeys> DeriveSessionKeys(Profile profile, const MasterKey& master, Protocol protocol) {
  const ProfileParams params = ParamsOf(profile);
  if (master.key.size() != params.keyLength || master.salt.size() != params.saltLength) {
    return common::Fail("SRTP master key or salt has the wrong length for the profile");
  }
  const bool rtp = protocol == Protocol::kRtp;
  SessionKeys keys;
  auto cipher = DeriveSessionKey(master.key, master.salt, rtp ? KeyLabel::kRtpCipher : KeyLabel::kRtcpCipher,
                                 params.keyLength);
  if (!cipher) return std::unexpected(cipher.error());
  auto salt = DeriveSessionKey(master.key, master.salt, rtp ? KeyLabel::kRtpSalt : KeyLabel::kRtcpSalt,
                               params.saltLength);
  if (!salt) return std::unexpected(salt.error());
  keys.cipherKey = std::move(*cipher);
  keys.salt = std::move(*salt);
  if (params.authKeyLength > 0) {
    auto auth = DeriveSessionKey(master.key, master.salt, rtp ? KeyLabel::kRtpAuth : KeyLabel::kRtcpAuth,
                                 params.authKeyLength);
    if (!auth) return std::unexpected(auth.error());
    keys.authKey = std::move(*auth);
  }
  return keys;
}

}  // namespace rtc::srtp
