#pragma once

// OpenSSL ownership helpers shared by the .cpp files of this folder. Not part of the public
// interface: no public header of rtc/dtls includes it, so OpenSSL stays private to this library.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace rtc::dtls::detail {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* handle) const { Free(handle); }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using BioMethodPtr = std::unique_ptr<BIO_METHOD, Deleter<BIO_METHOD, BIO_meth_free>>;

// The error described by OpenSSL's error queue of this thread (emptying it), or `fallback` when
// the queue holds nothing.
common::Error TakeOpenSslError(std::string_view fallback);

// The digest named by its RFC 8122 "hash function texts" name ("sha-256", any case), or nullptr
// for names this transport does not accept.
const EVP_MD* DigestForFingerprintAlgorithm(std::string_view name);

// The digest of the certificate's DER encoding.
std::optional<std::vector<std::uint8_t>> CertificateDigest(const X509* certificate, const EVP_MD* digest);

}  // namespace rtc::dtls::detail
