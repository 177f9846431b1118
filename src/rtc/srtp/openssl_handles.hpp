#pragma once

// OpenSSL handle owners for this folder's sources. Not included by any public header: OpenSSL is
// a private dependency of rtc_srtp.

#include <openssl/evp.h>

#include <memory>

namespace rtc::srtp {

struct CipherDeleter {
  void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

using CipherPtr = std::unique_ptr<EVP_CIPHER, CipherDeleter>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

}  // namespace rtc::srtp
