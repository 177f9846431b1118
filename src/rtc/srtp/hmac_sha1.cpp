// OpenSSL 3 deprecates the SHA1_* calls in favour of EVP. Its EVP HMAC, re-initialised per tag to
// reuse the key, copies two digest contexts through the provider, which allocates twice per tag and
// costs about 90 ns more per 1200-byte packet than this; SHA_CTX is a plain struct, so keeping a
// keyed state and copying it is a memcpy. The compression function is the same either way.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "rtc/srtp/hmac_sha1.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace rtc::srtp {

namespace {

constexpr std::size_t kBlockLength = 64;
constexpr std::uint8_t kInnerPad = 0x36;
constexpr std::uint8_t kOuterPad = 0x5c;

// SHA-1 after one block of `key` (zero-padded to the block) XOR `pad`.
bool PaddedKeyState(std::span<const std::uint8_t> key, std::uint8_t pad, SHA_CTX& state) {
  std::array<std::uint8_t, kBlockLength> block;
  block.fill(pad);
  for (std::size_t i = 0; i < key.size(); ++i) block[i] ^= key[i];
  const bool ok = SHA1_Init(&state) == 1 && SHA1_Update(&state, block.data(), block.size()) == 1;
  OPENSSL_cleanse(block.data(), block.size());
  return ok;
}

}  // namespace

struct HmacSha1::States {
  SHA_CTX inner;
  SHA_CTX outer;
  ~States() { OPENSSL_cleanse(this, sizeof *this); }
};

common::Result<HmacSha1> HmacSha1::Create(std::span<const std::uint8_t> key) {
  // A key longer than a block is replaced by its digest (RFC 2104 section 2).
  std::array<std::uint8_t, kDigestLength> digest;
  if (key.size() > kBlockLength) {
    SHA1(key.data(), key.size(), digest.data());
    key = digest;
  }
  auto states = std::make_unique<States>();
  const bool ok =
      PaddedKeyState(key, kInnerPad, states->inner) && PaddedKeyState(key, kOuterPad, states->outer);
  OPENSSL_cleanse(digest.data(), digest.size());
  if (!ok) return common::Fail("HMAC-SHA1 key setup failed");
  return HmacSha1(std::move(states));
}

HmacSha1::HmacSha1(std::unique_ptr<States> states) : states_(std::move(states)) {}
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;
HmacSha1::~HmacSha1() = default;

bool HmacSha1::Tag(std::span<const std::uint8_t> first, std::span<const std::uint8_t> second,
                   std::span<std::uint8_t> out) {
  if (out.size() > kDigestLength) return false;
  std::array<std::uint8_t, kDigestLength> digest;
  SHA_CTX state = states_->inner;
  bool ok = SHA1_Update(&state, first.data(), first.size()) == 1 &&
            SHA1_Update(&state, second.data(), second.size()) == 1 && SHA1_Final(digest.data(), &state) == 1;
  state = states_->outer;
  ok = ok && SHA1_Update(&state, digest.data(), digest.size()) == 1 && SHA1_Final(digest.data(), &state) == 1;
  if (ok) std::copy_n(digest.begin(), out.size(), out.begin());
  return ok;
}

}  // namespace rtc::srtp
