#include "rtc/srtp/transform.hpp"

#include "rtc/srtp/aes_cm_hmac_sha1_transform.hpp"
#include "rtc/srtp/aes_gcm_transform.hpp"

namespace rtc::srtp {

common::Result<std::unique_ptr<Transform>> CreateTransform(Profile profile, const SessionKeys& rtp,
                                                           const SessionKeys& rtcp) {
  if (ParamsOf(profile).aead) return AesGcmTransform::Create(rtp, rtcp);
  return AesCmHmacSha1Transform::Create(rtp, rtcp);
}

}  // namespace rtc::srtp
