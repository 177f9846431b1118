#include "rtc/dtls/openssl_handles.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace rtc::dtls::detail {

common::Error TakeOpenSslError(std::string_view fallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    if (!text.empty()) text += "; ";
    text += buffer.data();
  }
  return common::Error(text.empty() ? std::string(fallback) : text);
}

const EVP_MD* DigestForFingerprintAlgorithm(std::string_view name) {
  std::string lower(name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // SHA-1 and weaker are refused: RFC 8827 requires SHA-256, and a weak pin lets an attacker
  // substitute certificates.
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> CertificateDigest(const X509* certificate, const EVP_MD* digest) {
  std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (X509_digest(certificate, digest, out.data(), &length) != 1) return std::nullopt;
  out.resize(length);
  return out;
}

}  // namespace rtc::dtls::detail
