#pragma once

// OpenSSL side of rtc::dtls::Certificate, for this folder's sources only.

#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/openssl_handles.hpp"

namespace rtc::dtls {

struct Certificate::Handles {
  detail::EvpPkeyPtr key;
  detail::X509Ptr x509;
};

}  // namespace rtc::dtls
