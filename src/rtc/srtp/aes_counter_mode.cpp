#include "rtc/srtp/aes_counter_mode.hpp"

#include <algorithm>
#include <climits>

#include "rtc/srtp/openssl_handles.hpp"

namespace rtc::srtp {

struct AesCounterMode::Handles {
  CipherPtr cipher;
  CipherCtxPtr ctx;
};

CounterBlock CounterModeIv(std::span<const std::uint8_t, 14> salt, std::uint32_t ssrc, std::uint64_t index) {
  CounterBlock iv{};
  for (std::size_t i = 0; i < salt.size(); ++i) iv[i] = salt[i];
  for (std::size_t i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  for (std::size_t i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
  return iv;
}

common::Result<AesCounterMode> AesCounterMode::Create(std::span<const std::uint8_t> key) {
  if (key.size() != 16) return common::Fail("AES-CM needs a 128-bit key");
  auto handles = std::make_unique<Handles>();
  handles->cipher.reset(EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr));
  handles->ctx.reset(EVP_CIPHER_CTX_new());
  if (!handles->cipher || !handles->ctx) return common::Fail("AES-128-CTR is not available");
  if (EVP_EncryptInit_ex(handles->ctx.get(), handles->cipher.get(), nullptr, key.data(), nullptr) != 1) {
    return common::Fail("AES-128-CTR key setup failed");
  }
  return AesCounterMode(std::move(handles));
}

AesCounterMode::AesCounterMode(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
AesCounterMode::AesCounterMode(AesCounterMode&&) noexcept = default;
AesCounterMode& AesCounterMode::operator=(AesCounterMode&&) noexcept = default;
AesCounterMode::~AesCounterMode() = default;

bool AesCounterMode::Apply(const CounterBlock& iv, std::span<std::uint8_t> data) {
  EVP_CIPHER_CTX* ctx = handles_->ctx.get();
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
  if (data.size() > static_cast<std::size_t>(INT_MAX)) return false;
  int written = 0;
  if (EVP_EncryptUpdate(ctx, data.data(), &written, data.data(), static_cast<int>(data.size())) != 1) {
    return false;
  }
  return static_cast<std::size_t>(written) == data.size();
}

}  // namespace rtc::srtp
