#include "rtc/sdp/remote_description.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "rtc/sdp/text.hpp"

namespace rtc::sdp {
namespace {

constexpr std::string_view kNoUfrag = "SetRemoteDescription called with no ice-ufrag";
constexpr std::string_view kNoPwd = "SetRemoteDescription called with no ice-pwd";
constexpr std::string_view kNoFingerprint = "SetRemoteDescription called with no fingerprint";
constexpr std::string_view kInvalidFingerprint = "SetRemoteDescription called with an invalid fingerprint";
constexpr std::string_view kCodecNotSupported = "unable to start track, codec is not supported by remote";

// The hash functions of RFC 8122 section 5 with their digest sizes in bytes. MD5 and MD2 are left
// out: RFC 8122 forbids offering them.
// Bounds on what one stranger's description may make the reader keep. Browsers list a handful of
// feedback types per codec and a few sources per section; beyond these a description is refused
// rather than read, since the wildcard feedback is copied to every codec and sources are matched
// one by one. Offers and answers to the service have two sections.
constexpr std::size_t kMaxFeedbackPerCodec = 32;
constexpr std::size_t kMaxSourcesPerSection = 32;
constexpr std::size_t kMaxSections = 64;

constexpr std::array<std::pair<std::string_view, std::size_t>, 5> kHashFunctions{{
    {"sha-1", 20},
    {"sha-224", 28},
    {"sha-256", 32},
    {"sha-384", 48},
    {"sha-512", 64},
}};

std::unexpected<common::Error> InvalidAttribute(const Attribute& attribute) {
  return common::Fail("sdp: invalid value " + Quoted("a=" + attribute.key + ":" + attribute.value));
}

std::unexpected<common::Error> TooMany(std::string_view what, std::size_t limit) {
  return common::Fail("sdp: more than " + std::to_string(limit) + ' ' + std::string(what));
}

// The attributes of the first accepted media section that has `key`, else the session's.
const std::vector<Attribute>& LevelWith(const SessionDescription& sd, std::string_view key) {
  for (const MediaDescription& media : sd.media) {
    if (media.port != 0 && media.Find(key) != nullptr) return media.attributes;
  }
  return sd.attributes;
}

std::string ValueAtLevel(const SessionDescription& sd, std::string_view key) {
  for (const Attribute& attribute : LevelWith(sd, key)) {
    if (attribute.key == key) return attribute.value;
  }
  return {};
}

std::optional<std::uint8_t> HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// "AB:CD:..." (RFC 8122: UHEX pairs joined by colons; lower case accepted too).
std::optional<std::vector<std::uint8_t>> DecodeHexPairs(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() % 3 != 2) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    auto high = HexDigit(text[i]);
    auto low = HexDigit(text[i + 1]);
    if (!high || !low || (i + 2 < text.size() && text[i + 2] != ':')) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return bytes;
}

//   fingerprint-attribute = "fingerprint" ":" hash-func SP fingerprint
//   hash-func             = "sha-1" / "sha-224" / "sha-256" / "sha-384" / "sha-512" / token
//   fingerprint           = 2UHEX *(":" 2UHEX)
common::Result<std::vector<Fingerprint>> ReadFingerprints(const SessionDescription& sd) {
  std::vector<Fingerprint> fingerprints;
  bool any = false;
  for (const Attribute& attribute : LevelWith(sd, "fingerprint")) {
    if (attribute.key != "fingerprint") continue;
    any = true;
    std::vector<std::string_view> fields = SplitFields(attribute.value);
    if (fields.size() != 2) return common::Fail(std::string(kInvalidFingerprint));
    auto known = std::ranges::find_if(
        kHashFunctions, [&](const auto& entry) { return EqualsIgnoreCase(entry.first, fields[0]); });
    // An unknown hash function may be one the remote offers beside a known one.
    if (known == kHashFunctions.end()) continue;
    auto digest = DecodeHexPairs(fields[1]);
    if (!digest || digest->size() != known->second) return common::Fail(std::string(kInvalidFingerprint));
    fingerprints.push_back(Fingerprint{std::string(known->first), std::move(*digest)});
  }
  if (!any) return common::Fail(std::string(kNoFingerprint));
  if (fingerprints.empty()) return common::Fail(std::string(kInvalidFingerprint));
  return fingerprints;
}

// The text up to the first blank and the rest after it.
std::pair<std::string_view, std::string_view> SplitFirst(std::string_view text) {
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return {text, {}};
  std::string_view rest = text.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  return {text.substr(0, blank), rest};
}

//   rtpmap-value = payload-type SP encoding-name "/" clock-rate [ "/" encoding-params ]
common::Status ReadRtpmap(const Attribute& attribute, RemoteMedia& media) {
  auto [pt_text, encoding] = SplitFirst(attribute.value);
  auto pt = ParseNumber<std::uint8_t>(pt_text);
  std::vector<std::string_view> parts;
  for (std::string_view rest = encoding;;) {
    std::size_t slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!pt || *pt > 127 || parts.size() < 2 || parts.size() > 3 || parts[0].empty()) {
    return InvalidAttribute(attribute);
  }
  auto clock_rate = ParseNumber<std::uint32_t>(parts[1]);
  std::optional<std::uint16_t> channels = std::uint16_t{0};
  if (parts.size() == 3) channels = ParseNumber<std::uint16_t>(parts[2]);
  if (!clock_rate || !channels) return InvalidAttribute(attribute);
  for (RemoteCodec& codec : media.codecs) {
    if (codec.payload_type != *pt) continue;
    codec.encoding_name = std::string(parts[0]);
    codec.clock_rate = *clock_rate;
    codec.channels = *channels;
  }
  return {};
}

// The codec with this payload-type text, or nullptr ("*" and unknown types match none).
RemoteCodec* CodecFor(RemoteMedia& media, std::string_view pt_text) {
  auto pt = ParseNumber<std::uint8_t>(pt_text);
  if (!pt) return nullptr;
  auto it = std::ranges::find(media.codecs, *pt, &RemoteCodec::payload_type);
  return it == media.codecs.end() ? nullptr : &*it;
}

//   fmtp-value = fmt SP format-specific-params
common::Status ReadFmtp(const Attribute& attribute, RemoteMedia& media) {
  auto [pt_text, params] = SplitFirst(attribute.value);
  if (!ParseNumber<std::uint8_t>(pt_text)) return InvalidAttribute(attribute);
  if (RemoteCodec* codec = CodecFor(media, pt_text)) codec->fmtp = std::string(params);
  return {};
}

//   rtcp-fb-val = (fmt / "*") SP rtcp-fb-id [SP rtcp-fb-param]      (RFC 4585 section 4.2)
common::Status ReadRtcpFeedback(const Attribute& attribute, RemoteMedia& media,
                                std::vector<RtcpFeedback>& wildcard) {
  auto [pt_text, rest] = SplitFirst(attribute.value);
  auto [type, parameter] = SplitFirst(rest);
  bool all = pt_text == "*";
  if ((!all && !ParseNumber<std::uint8_t>(pt_text)) || type.empty()) return InvalidAttribute(attribute);
  RtcpFeedback feedback{std::string(type), std::string(parameter)};
  if (all) {
    wildcard.push_back(std::move(feedback));
  } else if (RemoteCodec* codec = CodecFor(media, pt_text)) {
    codec->feedback.push_back(std::move(feedback));
  }
  return {};
}

//   extmap = mapentry SP extensionname [SP extensionattributes]      (RFC 8285 section 8)
//   mapentry = "extmap:" 1*5DIGIT ["/" direction]
common::Status ReadExtmap(const Attribute& attribute, RemoteMedia& media) {
  auto [entry, rest] = SplitFirst(attribute.value);
  auto [uri, extension_attributes] = SplitFirst(rest);
  auto id = ParseNumber<std::uint8_t>(entry.substr(0, entry.find('/')));
  if (!id || *id == 0 || uri.empty()) return InvalidAttribute(attribute);
  media.header_extensions.push_back(HeaderExtension{*id, std::string(uri)});
  return {};
}

//   ssrc-attr = "ssrc:" ssrc-id SP attribute [":" value]      (RFC 5576 section 4.1)
common::Status ReadSsrc(const Attribute& attribute, RemoteMedia& media) {
  auto [id_text, source_attribute] = SplitFirst(attribute.value);
  auto id = ParseNumber<std::uint32_t>(id_text);
  if (!id || source_attribute.empty()) return InvalidAttribute(attribute);
  auto it = std::ranges::find(media.ssrcs, *id, &RemoteSsrc::ssrc);
  if (it == media.ssrcs.end()) {
    if (media.ssrcs.size() == kMaxSourcesPerSection)
      return TooMany("ssrcs in one section", kMaxSourcesPerSection);
    it = media.ssrcs.insert(media.ssrcs.end(), RemoteSsrc{*id, {}});
  }
  if (source_attribute.starts_with("cname:")) it->cname = std::string(source_attribute.substr(6));
  return {};
}

common::Status ReadMediaAttribute(const Attribute& attribute, RemoteMedia& media,
                                  std::vector<RtcpFeedback>& wildcard) {
  const std::string& key = attribute.key;
  if (key == "rtpmap") return ReadRtpmap(attribute, media);
  if (key == "fmtp") return ReadFmtp(attribute, media);
  if (key == "rtcp-fb") return ReadRtcpFeedback(attribute, media, wildcard);
  if (key == "extmap") return ReadExtmap(attribute, media);
  if (key == "ssrc") return ReadSsrc(attribute, media);
  if (key == "mid") {
    media.mid = attribute.value;
  } else if (key == "msid") {
    media.msid = attribute.value;
  } else if (key == "candidate") {
    media.candidates.push_back("candidate:" + attribute.value);
  } else if (key == "rtcp-mux") {
    media.rtcp_mux = true;
  } else if (key == "rtcp-rsize") {
    media.rtcp_rsize = true;
  } else if (auto direction = DirectionFromText(key); direction && !attribute.has_value) {
    media.direction = *direction;
  }
  return {};
}

}  // namespace

common::Result<RemoteMedia> ReadMediaSection(const MediaDescription& section, Direction session_direction) {
  RemoteMedia media;
  media.kind = section.media;
  media.port = section.port;
  media.direction = session_direction;
  for (const std::string& format : section.formats) {
    auto pt = ParseNumber<std::uint8_t>(format);
    // A payload type listed twice is still one codec.
    if (!pt || *pt > 127 ||
        std::ranges::find(media.codecs, *pt, &RemoteCodec::payload_type) != media.codecs.end())
      continue;
    RemoteCodec codec;
    codec.payload_type = *pt;
    media.codecs.push_back(std::move(codec));
  }
  std::vector<RtcpFeedback> wildcard;
  for (const Attribute& attribute : section.attributes) {
    if (auto read = ReadMediaAttribute(attribute, media, wildcard); !read)
      return std::unexpected(read.error());
  }
  std::erase_if(media.codecs, [](const RemoteCodec& codec) { return codec.encoding_name.empty(); });
  for (RemoteCodec& codec : media.codecs) {
    if (codec.feedback.size() + wildcard.size() > kMaxFeedbackPerCodec)
      return TooMany("rtcp-fb values for one codec", kMaxFeedbackPerCodec);
    codec.feedback.insert(codec.feedback.end(), wildcard.begin(), wildcard.end());
  }
  return media;
}

Direction SessionDirection(const SessionDescription& sd) {
  for (const Attribute& attribute : sd.attributes) {
    if (auto direction = DirectionFromText(attribute.key); direction && !attribute.has_value)
      return *direction;
  }
  return Direction::kSendRecv;
}

namespace {

// Sections of one bundle repeat the same candidates; the transport needs each once.
void CollectCandidates(const std::vector<RemoteMedia>& media, RemoteDescription& description) {
  std::unordered_set<std::string_view> seen;
  for (const RemoteMedia& section : media) {
    for (const std::string& candidate : section.candidates) {
      if (seen.insert(candidate).second) description.candidates.push_back(candidate);
    }
  }
}

bool HasEndOfCandidates(const SessionDescription& sd) {
  if (sd.Find("end-of-candidates") != nullptr) return true;
  return std::ranges::any_of(sd.media, [](const MediaDescription& m) { return m.Find("end-of-candidates"); });
}

}  // namespace

std::vector<std::string> BundleMids(const SessionDescription& sd) {
  std::vector<std::string> mids;
  for (std::string_view group : sd.Values("group")) {
    std::vector<std::string_view> fields = SplitFields(group);
    if (fields.empty() || fields[0] != "BUNDLE") continue;
    for (std::size_t i = 1; i < fields.size(); ++i) mids.emplace_back(fields[i]);
    break;
  }
  return mids;
}

const RemoteMedia* RemoteDescription::FindMedia(std::string_view mid) const {
  auto it = std::ranges::find(media, mid, &RemoteMedia::mid);
  return it == media.end() ? nullptr : &*it;
}

common::Result<RemoteDescription> ReadAnswer(const SessionDescription& answer) {
  RemoteDescription description;
  description.ice_ufrag = ValueAtLevel(answer, "ice-ufrag");
  if (description.ice_ufrag.empty()) return common::Fail(std::string(kNoUfrag));
  description.ice_pwd = ValueAtLevel(answer, "ice-pwd");
  if (description.ice_pwd.empty()) return common::Fail(std::string(kNoPwd));
  auto fingerprints = ReadFingerprints(answer);
  if (!fingerprints) return std::unexpected(fingerprints.error());
  description.fingerprints = std::move(*fingerprints);
  description.setup = SetupRoleFromText(ValueAtLevel(answer, "setup"));

  if (answer.media.size() > kMaxSections) return TooMany("media sections", kMaxSections);
  Direction session_direction = SessionDirection(answer);
  for (const MediaDescription& section : answer.media) {
    auto media = ReadMediaSection(section, session_direction);
    if (!media) return std::unexpected(media.error());
    description.media.push_back(std::move(*media));
  }
  CollectCandidates(description.media, description);
  description.end_of_candidates = HasEndOfCandidates(answer);
  description.bundle_mids = BundleMids(answer);
  return description;
}

common::Result<RemoteCodec> MatchCodec(const RemoteMedia& media, std::string_view encoding_name,
                                       std::uint32_t clock_rate, std::uint16_t channels) {
  // No channel count means one channel (RFC 8866 section 6.6).
  auto count = [](std::uint16_t n) { return n == 0 ? std::uint16_t{1} : n; };
  if (!media.Rejected()) {
    for (const RemoteCodec& codec : media.codecs) {
      if (EqualsIgnoreCase(codec.encoding_name, encoding_name) && codec.clock_rate == clock_rate &&
          count(codec.channels) == count(channels)) {
        return codec;
      }
    }
  }
  return common::Fail(std::string(kCodecNotSupported));
}

}  // namespace rtc::sdp
