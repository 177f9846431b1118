#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "rtc/sdp/media_types.hpp"
#include "rtc/sdp/session_description.hpp"

namespace rtc::sdp {

// a=fingerprint:<hash-func> <hex pairs> (RFC 8122 section 5), checked and decoded.
struct Fingerprint {
  std::string algorithm;  // lower case: "sha-1", "sha-224", "sha-256", "sha-384" or "sha-512"
  std::vector<std::uint8_t> digest;

  bool operator==(const Fingerprint&) const = default;
};

// One payload type of a media section with everything the section says about it.
struct RemoteCodec {
  std::uint8_t payload_type = 0;
  std::string encoding_name;  // as written, e.g. "VP8", "opus"
  std::uint32_t clock_rate = 0;
  std::uint16_t channels = 0;  // 0 when the rtpmap names none
  std::string fmtp;
  std::vector<RtcpFeedback> feedback;  // its own entries, then those given for "*"
};

struct RemoteSsrc {
  std::uint32_t ssrc = 0;
  std::string cname;
};

struct RemoteMedia {
  std::string kind;  // "video", "audio", ...
  std::string mid;   // empty when the section has no a=mid
  std::uint16_t port = 0;
  Direction direction = Direction::kSendRecv;
  std::vector<RemoteCodec> codecs;  // in m= line order; formats without rtpmap are left out
  std::vector<HeaderExtension> header_extensions;
  std::vector<RemoteSsrc> ssrcs;
  std::string msid;  // the a=msid value, empty when absent
  std::vector<std::string> candidates;
  bool rtcp_mux = false;    // a=rtcp-mux (RFC 8035)
  bool rtcp_rsize = false;  // a=rtcp-rsize (RFC 5506)

  // A port of 0 rejects the section (RFC 3264 section 6).
  bool Rejected() const { return port == 0; }
};

// What an answer tells the offerer. ICE credentials, fingerprints and setup come from the first
// media section that has them, else from the session level: under BUNDLE every section shares the
// transport of the first (RFC 8843 section 7.1).
struct RemoteDescription {
  std::vector<RemoteMedia> media;
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<Fingerprint>
      fingerprints;                     // never empty; hash functions this reader does not know are left out
  std::optional<SetupRole> setup;       // absent when no a=setup is present
  std::vector<std::string> candidates;  // each a=candidate as written after "a=", all sections, in order
  bool end_of_candidates = false;
  std::vector<std::string> bundle_mids;  // the first a=group:BUNDLE, empty when there is none

  // The section with this mid, or nullptr.
  const RemoteMedia* FindMedia(std::string_view mid) const;
};

// Extracts what the offerer needs from a parsed answer. Fails with
// "SetRemoteDescription called with no ice-ufrag" / "... no ice-pwd" / "... no fingerprint" /
// "... an invalid fingerprint", or `sdp: invalid value "<attribute>"` for a malformed rtpmap,
// fmtp, rtcp-fb, extmap or ssrc attribute, or `sdp: more than <n> ...` for a description over
// the reader's bounds on sections, sources per section or feedback per codec.
common::Result<RemoteDescription> ReadAnswer(const SessionDescription& answer);

// The mids of the first a=group:BUNDLE (RFC 8843 section 7.1), empty when there is none.
std::vector<std::string> BundleMids(const SessionDescription& sd);

// The session-level direction attribute (RFC 8866 section 6.7), sendrecv when there is none.
Direction SessionDirection(const SessionDescription& sd);

// The media part of one section: codecs, extensions, direction, ssrcs, candidates. Fails with
// `sdp: invalid value "<attribute>"` like ReadAnswer. A section without a direction attribute
// takes `session_direction`.
common::Result<RemoteMedia> ReadMediaSection(const MediaDescription& section,
                                             Direction session_direction = Direction::kSendRecv);

// The remote codec matching ours by encoding name (case-insensitive, RFC 4855 section 3), clock
// rate and channel count (an rtpmap without channels means one, RFC 8866 section 6.6). The payload
// type is the remote's, which may differ from the one offered. Fails with
// "unable to start track, codec is not supported by remote".
common::Result<RemoteCodec> MatchCodec(const RemoteMedia& media, std::string_view encoding_name,
                                       std::uint32_t clock_rate, std::uint16_t channels);

}  // namespace rtc::sdp
