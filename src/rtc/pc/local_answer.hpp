#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "rtc/dtls/transport.hpp"
#include "rtc/ice/candidate.hpp"
#include "rtc/media/codec_registry.hpp"
#include "rtc/pc/local_offer.hpp"
#include "rtc/sdp/answer.hpp"
#include "rtc/sdp/remote_description.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::pc {

// What a remote offer agreed to, kept from SetRemoteDescription(offer) for the answer and after.
struct RemoteOffer {
  sdp::SessionDescription parsed;  // the answer is written against it, section by section
  // Every section, with the credentials, fingerprints, setup and candidates of the transport the
  // accepted sections share: the first accepted one's.
  sdp::RemoteDescription remote;
  std::vector<sdp::AcceptedCodec> codecs;  // one sending codec per transceiver, in their order
  // Per transceiver: the offered mid its track is sent under, or nullopt when it is not sent.
  std::vector<std::optional<std::string>> mids;
  dtls::Role dtlsRole = dtls::Role::kServer;
};

// Reads the offer and matches each transceiver's track to its offered section (see
// sdp::AcceptedSections). Fails with the reader's error for missing ICE credentials or
// fingerprint, "offer has neither VP8 video nor Opus audio" (for the service's two tracks) when no
// track finds a section, "offer section "<mid>" has no rtcp-mux ..." for a matched section that
// would need its own RTCP port, and for an offer that holds the connection (setup:holdconn).
common::Result<RemoteOffer> ReadRemoteOffer(sdp::SessionDescription parsed,
                                            const media::CodecRegistry& codecs,
                                            std::span<const Transceiver> transceivers);

// The answer's parameters without candidates: the local identity, the sending codecs and the
// setup role that leaves DTLS to `offer.dtlsRole` (RFC 8842 section 5).
sdp::AnswerParams BuildAnswerParams(const RemoteOffer& offer, const OfferIdentity& identity,
                                    std::uint64_t version);

// Each local candidate as its component 1 line: an answer that accepts rtcp-mux announces no
// RTCP component (RFC 8829 section 5.3.1).
std::vector<std::string> RtpCandidateLines(std::span<const ice::Candidate> candidates);

}  // namespace rtc::pc
