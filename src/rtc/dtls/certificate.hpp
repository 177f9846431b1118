#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace rtc::dtls {

// A self-signed ECDSA P-256 certificate and its private key, made fresh for each connection
// (RFC 8827 section 6.5: identities are the fingerprints carried in SDP, not a CA chain).
class Certificate {
 public:
  // The algorithm of Fingerprint(), as the SDP "a=fingerprint" attribute names it.
  static constexpr std::string_view kFingerprintAlgorithm = "sha-256";

  // Valid from one day before `createdAt` until one calendar month less one day after it.
  static common::Result<std::shared_ptr<const Certificate>> Generate(
      std::chrono::system_clock::time_point createdAt = std::chrono::system_clock::now());

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // SHA-256 of the DER encoding as upper-case colon-separated hex ("AB:CD:...").
  const std::string& Fingerprint() const { return fingerprint_; }
  const std::vector<std::uint8_t>& Der() const { return der_; }
  // The validity window as encoded in the certificate (whole seconds).
  std::chrono::system_clock::time_point NotBefore() const { return notBefore_; }
  std::chrono::system_clock::time_point NotAfter() const { return notAfter_; }

  // The OpenSSL key and certificate; defined in certificate_handles.hpp for this folder's sources.
  struct Handles;
  const Handles& OpenSslHandles() const { return *handles_; }

 private:
  Certificate(std::unique_ptr<Handles> handles, std::vector<std::uint8_t> der, std::string fingerprint,
              std::chrono::system_clock::time_point notBefore,
              std::chrono::system_clock::time_point notAfter);

  std::unique_ptr<Handles> handles_;
  std::vector<std::uint8_t> der_;
  std::string fingerprint_;
  std::chrono::system_clock::time_point notBefore_;
  std::chrono::system_clock::time_point notAfter_;
};

}  // namespace rtc::dtls
