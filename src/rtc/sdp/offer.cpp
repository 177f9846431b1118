#include "rtc/sdp/offer.hpp"

#include <string_view>

namespace rtc::sdp {
namespace {

// JSEP puts the unspecified address in o= and c= (RFC 8829 sections 5.2.1 and 5.2.2).
constexpr std::string_view kAnyAddress = "IN IP4 0.0.0.0";
// JSEP's placeholder port and profile for a bundled DTLS-SRTP section (RFC 8829 section 5.2.1).
constexpr std::string_view kPlaceholderPort = "9";
constexpr std::string_view kProfile = "UDP/TLS/RTP/SAVPF";

class LineWriter {
 public:
  // Appends "<type>=" followed by the parts and CRLF.
  template <typename... Parts>
  void Add(char type, const Parts&... parts) {
    out_ += type;
    out_ += '=';
    (Append(parts), ...);
    out_ += "\r\n";
  }
  std::string Take() { return std::move(out_); }

 private:
  void Append(std::string_view text) { out_ += text; }
  void Append(char c) { out_ += c; }
  template <typename N>
  requires std::is_integral_v<N>
  void Append(N number) { out_ += std::to_string(number); }

  std::string out_;
};

void WriteSession(LineWriter& w, const OfferParams& p) {
  w.Add('v', "0");
  w.Add('o', "- ", p.session_id, ' ', p.session_version, ' ', kAnyAddress);
  w.Add('s', "-");
  w.Add('t', "0 0");
  w.Add('a', "msid-semantic:WMS*");
  w.Add('a', "fingerprint:", p.fingerprint_algorithm, ' ', p.fingerprint);
  w.Add('a', "extmap-allow-mixed");
  std::string bundle = "group:BUNDLE";
  for (const OfferMediaSection& m : p.media) bundle += ' ' + m.mid;
  w.Add('a', bundle);
}

void WriteSection(LineWriter& w, const OfferParams& p, const OfferMediaSection& m) {
  unsigned pt = m.payload_type;
  w.Add('m', m.kind, ' ', kPlaceholderPort, ' ', kProfile, ' ', pt);
  w.Add('c', kAnyAddress);
  w.Add('a', "setup:actpass");
  w.Add('a', "mid:", m.mid);
  w.Add('a', "ice-ufrag:", p.ice_ufrag);
  w.Add('a', "ice-pwd:", p.ice_pwd);
  w.Add('a', "rtcp-mux");
  w.Add('a', "rtcp-rsize");
  w.Add('a', "rtpmap:", pt, ' ', m.rtpmap);
  if (!m.fmtp.empty()) w.Add('a', "fmtp:", pt, ' ', m.fmtp);
  // A blank only separates a parameter: viewers read "nack " as an unknown parameterised entry.
  for (const RtcpFeedback& fb : m.feedback) {
    if (fb.parameter.empty()) {
      w.Add('a', "rtcp-fb:", pt, ' ', fb.type);
    } else {
      w.Add('a', "rtcp-fb:", pt, ' ', fb.type, ' ', fb.parameter);
    }
  }
  for (const HeaderExtension& ext : m.header_extensions) {
    w.Add('a', "extmap:", static_cast<unsigned>(ext.id), ' ', ext.uri);
  }
  w.Add('a', "ssrc:", m.ssrc, " cname:", m.cname);
  w.Add('a', "ssrc:", m.ssrc, " msid:", m.stream_id, ' ', m.track_id);
  w.Add('a', "ssrc:", m.ssrc, " mslabel:", m.stream_id);
  w.Add('a', "ssrc:", m.ssrc, " label:", m.track_id);
  w.Add('a', "msid:", m.stream_id, ' ', m.track_id);
  w.Add('a', DirectionText(m.direction));
}

void WriteCandidates(LineWriter& w, const OfferParams& p) {
  for (const std::string& candidate : p.candidates) w.Add('a', candidate);
  if (p.gathering_complete) w.Add('a', "end-of-candidates");
}

}  // namespace

std::string WriteOffer(const OfferParams& params) {
  LineWriter w;
  WriteSession(w, params);
  for (std::size_t i = 0; i < params.media.size(); ++i) {
    WriteSection(w, params, params.media[i]);
    if (i == 0) WriteCandidates(w, params);
  }
  return w.Take();
}

}  // namespace rtc::sdp
