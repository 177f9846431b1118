#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/media/codec_registry.hpp"
#include "rtc/media/rtp_sender.hpp"
#include "rtc/sdp/offer.hpp"

namespace rtc::pc {

// One send-and-receive transceiver: its media section id and its sender.
struct Transceiver {
  std::string mid;
  std::shared_ptr<media::RtpSender> sender;
};

// What stays the same across the offers of one connection.
struct OfferIdentity {
  std::uint64_t sessionId = 0;
  std::string fingerprintAlgorithm;
  std::string fingerprint;
  std::string iceUfrag;
  std::string icePwd;
};

// The codec a track is sent with: the registered codec of its kind and MIME type.
common::Result<media::RtpCodecParameters> CodecForTrack(const media::CodecRegistry& codecs,
                                                        const media::LocalRtpTrack& track);

// "VP8/90000", "opus/48000/2": the rtpmap text of a codec (RFC 8866 section 6.6).
std::string RtpmapText(const media::RtpCodecCapability& codec);

// The offer's parameters without candidates: one section per transceiver with the codec, the
// feedback and the header extensions the registry holds for its kind.
common::Result<sdp::OfferParams> BuildOfferParams(const media::CodecRegistry& codecs,
                                                  std::span<const Transceiver> transceivers,
                                                  const OfferIdentity& identity, std::uint64_t version);

// Each local candidate as the "candidate:..." lines of component 1 (RTP) and component 2 (RTCP):
// rtcp-mux is required, but an offer still announces both components for peers that ask
// (RFC 8445 section 5.1.2.1 gives component 2 a priority one lower).
std::vector<std::string> CandidateLines(std::span<const ice::Candidate> candidates);

}  // namespace rtc::pc
