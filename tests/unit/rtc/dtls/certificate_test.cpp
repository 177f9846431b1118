#include "rtc/dtls/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>

#include "rtc/dtls/fingerprint.hpp"

namespace rtc::dtls {
namespace {

using SystemTime = std::chrono::system_clock::time_point;

SystemTime Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm broken{};
  broken.tm_year = year - 1900;
  broken.tm_mon = month - 1;
  broken.tm_mday = day;
  broken.tm_hour = hour;
  broken.tm_min = minute;
  broken.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&broken));
}

struct X509Deleter {
  void operator()(X509* x509) const { X509_free(x509); }
};

std::unique_ptr<X509, X509Deleter> ParseDer(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  return std::unique_ptr<X509, X509Deleter>(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// "XX:XX:..." with `pairs` upper-case hex pairs.
bool IsUpperHexPairs(const std::string& text, std::size_t pairs) {
  if (text.size() != pairs * 3 - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i % 3 == 2 ? c == ':' : (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

TEST(CertificateTest, IsSelfSignedEcdsaP256) {
  const auto certificate = Certificate::Generate();
  ASSERT_TRUE(certificate) << certificate.error().Text();
  const auto x509 = ParseDer((*certificate)->Der());
  ASSERT_TRUE(x509);
  EVP_PKEY* key = X509_get0_pubkey(x509.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x509.get()), X509_get_issuer_name(x509.get())), 0);
  EXPECT_EQ(X509_verify(x509.get(), key), 1) << "signature does not verify with its own key";
}

TEST(CertificateTest, FingerprintIsUpperCaseSha256OfDer) {
  const auto certificate = Certificate::Generate();
  ASSERT_TRUE(certificate) << certificate.error().Text();
  const auto& der = (*certificate)->Der();
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
  digest.resize(length);
  EXPECT_EQ((*certificate)->Fingerprint(), FormatFingerprint(digest));
  EXPECT_TRUE(IsUpperHexPairs((*certificate)->Fingerprint(), 32)) << (*certificate)->Fingerprint();
  EXPECT_EQ(Certificate::kFingerprintAlgorithm, "sha-256");
}

TEST(CertificateTest, EachGenerationHasItsOwnKey) {
  const auto first = Certificate::Generate();
  const auto second = Certificate::Generate();
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)->Fingerprint(), (*second)->Fingerprint());
  const auto firstX509 = ParseDer((*first)->Der());
  const auto secondX509 = ParseDer((*second)->Der());
  ASSERT_TRUE(firstX509 && secondX509);
  EXPECT_NE(EVP_PKEY_eq(X509_get0_pubkey(firstX509.get()), X509_get0_pubkey(secondX509.get())), 1);
}

TEST(CertificateTest, ValidFromOneDayBeforeUntilOneMonthLessOneDayAfter) {
  struct Case {
    SystemTime created;
    SystemTime notBefore;
    SystemTime notAfter;
  };
  const Case cases[] = {
      {Utc(2023, 6, 15, 10, 30, 5), Utc(2023, 6, 14, 10, 30, 5), Utc(2023, 7, 14, 10, 30, 5)},
      {Utc(2023, 12, 20, 23, 59, 59), Utc(2023, 12, 19, 23, 59, 59), Utc(2024, 1, 19, 23, 59, 59)},
      {Utc(2023, 3, 1, 0, 0, 0), Utc(2023, 2, 28, 0, 0, 0), Utc(2023, 3, 31, 0, 0, 0)},
      // 31 January plus a month overflows February and rolls into March.
      {Utc(2023, 1, 31, 12, 0, 0), Utc(2023, 1, 30, 12, 0, 0), Utc(2023, 3, 2, 12, 0, 0)},
      {Utc(2024, 1, 31, 12, 0, 0), Utc(2024, 1, 30, 12, 0, 0), Utc(2024, 3, 1, 12, 0, 0)},
      // Validity beyond 2049 is encoded as GeneralizedTime.
      {Utc(2049, 12, 15, 8, 0, 0), Utc(2049, 12, 14, 8, 0, 0), Utc(2050, 1, 14, 8, 0, 0)},
  };
  for (const Case& c : cases) {
    const auto certificate = Certificate::Generate(c.created + std::chrono::milliseconds(700));
    ASSERT_TRUE(certificate) << certificate.error().Text();
    const auto created = std::chrono::system_clock::to_time_t(c.created);
    EXPECT_EQ((*certificate)->NotBefore(), c.notBefore) << std::asctime(std::gmtime(&created));
    EXPECT_EQ((*certificate)->NotAfter(), c.notAfter) << std::asctime(std::gmtime(&created));
  }
}

TEST(CertificateTest, DefaultsToCreationNow) {
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto certificate = Certificate::Generate();
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(certificate) << certificate.error().Text();
  const auto created = (*certificate)->NotBefore() + std::chrono::hours(24);
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
}

}  // namespace
}  // namespace rtc::dtls
