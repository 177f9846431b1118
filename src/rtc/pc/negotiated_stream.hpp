#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.hpp"
#include "rtc/media/codec_registry.hpp"
#include "rtc/media/stream_info.hpp"
#include "rtc/sdp/remote_description.hpp"

namespace rtc::pc {

// The stream a sender starts once the answer is applied: the answer's payload type for our codec,
// the feedback both sides list for it and the header extensions both sides know (RFC 3264
// section 6: the answer may only keep or drop what the offer listed). Fails with "unable to start
// track, codec is not supported by remote" when the section is missing, rejected or lacks the codec.
common::Result<media::StreamInfo> NegotiateLocalStream(const sdp::RemoteDescription& answer,
                                                       std::string_view mid, media::MediaKind kind,
                                                       const media::RtpCodecParameters& ours,
                                                       const media::CodecRegistry& codecs,
                                                       std::uint32_t ssrc);

}  // namespace rtc::pc
