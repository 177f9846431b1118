#pragma once

#include "common/result.hpp"
#include "rtc/media/codec_registry.hpp"
#include "rtc/media/interceptor_registry.hpp"

namespace rtc::media {

// The stack's default media behaviour, in this order:
//  1. retransmission: "nack" and "nack pli" feedback for every video codec; the retransmission
//     responder, then the NACK generator;
//  2. RTCP reports: the receiver-report generator, then the sender-report generator;
//  3. the SDES header extensions mid, rtp-stream-id and repaired-rtp-stream-id for video;
//  4. transport-wide congestion control: "transport-cc" feedback and the transport-wide sequence
//     number for video, then for audio; then the transport-wide feedback generator;
//  5. the playout-delay header extension for video (the tracks fill it in from each viewer's
//     round trip).
common::Status RegisterDefaultInterceptors(CodecRegistry& codecs, InterceptorRegistry& interceptors);

}  // namespace rtc::media
