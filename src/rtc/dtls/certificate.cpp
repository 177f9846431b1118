#include "rtc/dtls/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/ec.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "common/random.hpp"
#include "rtc/dtls/certificate_handles.hpp"
#include "rtc/dtls/fingerprint.hpp"

namespace rtc::dtls {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

// The backdating absorbs clock skew between the peers.
constexpr std::time_t kBackdateSeconds = 24 * 60 * 60;
constexpr std::string_view kCommonName = "WebRTC";

struct ValidityWindow {
  std::time_t notBefore;
  std::time_t notAfter;
};

// One day before creation until one calendar month less one day after it; day overflow rolls into
// the next month (31 January + 1 month - 1 day = 2 March in a common year).
ValidityWindow ValidityFor(SystemTime createdAt) {
  const std::time_t created = std::chrono::system_clock::to_time_t(createdAt);
  std::tm end{};
  gmtime_r(&created, &end);
  end.tm_mon += 1;
  end.tm_mday -= 1;
  return {created - kBackdateSeconds, timegm(&end)};
}

common::Result<SystemTime> ReadTime(const ASN1_TIME* time) {
  std::tm broken{};
  if (ASN1_TIME_to_tm(time, &broken) != 1) return common::Fail("certificate time does not decode");
  return std::chrono::system_clock::from_time_t(timegm(&broken));
}

common::Result<detail::EvpPkeyPtr> GenerateKey() {
  detail::EvpPkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return common::Fail(detail::TakeOpenSslError("P-256 key generation failed"));
  return key;
}

common::Status SetSerialNumber(X509* x509) {
  // A positive 63-bit random serial (RFC 5280 section 4.1.2.2 wants it positive and unique).
  const std::uint64_t serial = (common::RandomU64() >> 1) | 1;
  if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(x509), serial) != 1) {
    return common::Fail(detail::TakeOpenSslError("setting the serial number failed"));
  }
  return {};
}

common::Status SetValidity(X509* x509, const ValidityWindow& window) {
  if (ASN1_TIME_set(X509_getm_notBefore(x509), window.notBefore) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(x509), window.notAfter) == nullptr) {
    return common::Fail(detail::TakeOpenSslError("setting the validity failed"));
  }
  return {};
}

common::Status SetSelfSignedName(X509* x509) {
  X509_NAME* name = X509_get_subject_name(x509);
  const auto* commonName = reinterpret_cast<const unsigned char*>(kCommonName.data());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, commonName, static_cast<int>(kCommonName.size()),
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x509, name) != 1) {
    return common::Fail(detail::TakeOpenSslError("setting the certificate name failed"));
  }
  return {};
}

common::Result<detail::X509Ptr> BuildSelfSigned(EVP_PKEY* key, const ValidityWindow& window) {
  detail::X509Ptr x509(X509_new());
  if (!x509 || X509_set_version(x509.get(), X509_VERSION_3) != 1 || X509_set_pubkey(x509.get(), key) != 1) {
    return common::Fail(detail::TakeOpenSslError("creating the certificate failed"));
  }
  if (auto status = SetSerialNumber(x509.get()); !status) return common::Fail(status.error());
  if (auto status = SetValidity(x509.get(), window); !status) return common::Fail(status.error());
  if (auto status = SetSelfSignedName(x509.get()); !status) return common::Fail(status.error());
  if (X509_sign(x509.get(), key, EVP_sha256()) <= 0) {
    return common::Fail(detail::TakeOpenSslError("signing the certificate failed"));
  }
  return x509;
}

common::Result<std::vector<std::uint8_t>> EncodeDer(X509* x509) {
  const int length = i2d_X509(x509, nullptr);
  if (length <= 0) return common::Fail(detail::TakeOpenSslError("encoding the certificate failed"));
  std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
  unsigned char* cursor = der.data();
  if (i2d_X509(x509, &cursor) != length) {
    return common::Fail(detail::TakeOpenSslError("encoding the certificate failed"));
  }
  return der;
}

struct CertificateParts {
  std::unique_ptr<Certificate::Handles> handles;
  std::vector<std::uint8_t> der;
  std::string fingerprint;
  SystemTime notBefore;
  SystemTime notAfter;
};

common::Result<CertificateParts> GenerateParts(SystemTime createdAt) {
  auto key = GenerateKey();
  if (!key) return common::Fail(key.error());
  auto x509 = BuildSelfSigned(key->get(), ValidityFor(createdAt));
  if (!x509) return common::Fail(x509.error());
  auto der = EncodeDer(x509->get());
  if (!der) return common::Fail(der.error());
  const auto digest = detail::CertificateDigest(x509->get(), EVP_sha256());
  if (!digest) return common::Fail(detail::TakeOpenSslError("hashing the certificate failed"));
  auto notBefore = ReadTime(X509_get0_notBefore(x509->get()));
  if (!notBefore) return common::Fail(notBefore.error());
  auto notAfter = ReadTime(X509_get0_notAfter(x509->get()));
  if (!notAfter) return common::Fail(notAfter.error());
  return CertificateParts{
      .handles = std::make_unique<Certificate::Handles>(std::move(*key), std::move(*x509)),
      .der = std::move(*der),
      .fingerprint = FormatFingerprint(*digest),
      .notBefore = *notBefore,
      .notAfter = *notAfter,
  };
}

}  // namespace

Certificate::Certificate(std::unique_ptr<Handles> handles, std::vector<std::uint8_t> der,
                         std::string fingerprint, SystemTime notBefore, SystemTime notAfter)
    : handles_(std::move(handles)),
      der_(std::move(der)),
      fingerprint_(std::move(fingerprint)),
      notBefore_(notBefore),
      notAfter_(notAfter) {}

Certificate::~Certificate() = default;

common::Result<std::shared_ptr<const Certificate>> Certificate::Generate(SystemTime createdAt) {
  auto parts = GenerateParts(createdAt);
  if (!parts) return common::FailWrapped("generate certificate", parts.error());
  return std::shared_ptr<const Certificate>(new Certificate(std::move(parts->handles), std::move(parts->der),
                                                            std::move(parts->fingerprint), parts->notBefore,
                                                            parts->notAfter));
}

}  // namespace rtc::dtls
