#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rtc/sdp/media_types.hpp"

namespace rtc::sdp {

// One sending media section of the offer: one codec, one sender SSRC, one track.
struct OfferMediaSection {
  std::string kind;  // "video" or "audio"
  std::string mid;
  std::uint8_t payload_type = 0;
  std::string rtpmap;  // encoding/clock rate[/channels], e.g. "VP8/90000", "opus/48000/2"
  std::string fmtp;    // the codec's format parameters; empty: no fmtp line
  std::vector<RtcpFeedback> feedback;
  std::vector<HeaderExtension> header_extensions;
  std::uint32_t ssrc = 0;
  std::string cname;
  std::string stream_id;
  std::string track_id;
  Direction direction = Direction::kSendRecv;
};

struct OfferParams {
  std::uint64_t session_id = 0;       // random, below 2^63 (RFC 8829 section 5.2.1)
  std::uint64_t session_version = 0;  // the caller uses the Unix time in seconds
  std::string fingerprint_algorithm;  // e.g. "sha-256"
  std::string fingerprint;            // upper-case hex byte pairs joined by ':'
  std::string ice_ufrag;
  std::string ice_pwd;
  // The sections in offer order; all of them go into one BUNDLE group.
  std::vector<OfferMediaSection> media;
  // Candidate attributes as the ICE layer formats them ("candidate:..."), written in this order in
  // the first section only, since BUNDLE gives all sections one transport (RFC 8843). The caller
  // lists each gathered candidate once per component it announces.
  std::vector<std::string> candidates;
  // Writes a=end-of-candidates after the candidates (RFC 8840) once gathering has finished.
  bool gathering_complete = false;
};

// The offer as SDP text with CRLF line ends:
//   v=0 / o=- <id> <version> IN IP4 0.0.0.0 / s=- / t=0 0 / msid-semantic, fingerprint,
//   extmap-allow-mixed, BUNDLE group; then per section m=, c=, setup:actpass, mid, ICE
//   credentials, rtcp-mux, rtcp-rsize, rtpmap, fmtp (when given), rtcp-fb, extmap, four ssrc lines, msid,
//   direction, and in the first section the candidates and end-of-candidates.
std::string WriteOffer(const OfferParams& params);

}  // namespace rtc::sdp
