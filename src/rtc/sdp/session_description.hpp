#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace rtc::sdp {

// One "<type>=<text>" line other than an attribute or an m= line, kept verbatim so that lines this
// model has no field for (i=, u=, c=, b=, t=, k=, ...) survive a parse and a write.
struct Line {
  char type = 0;
  std::string text;
};

// "a=<key>" (a property attribute) or "a=<key>:<value>" (a value attribute), RFC 8866 section 5.13.
struct Attribute {
  std::string key;
  std::string value;
  bool has_value = false;
};

// o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
struct Origin {
  std::string username;
  std::uint64_t session_id = 0;
  std::uint64_t session_version = 0;
  std::string network_type;
  std::string address_type;
  std::string address;
};

// m=<media> <port>[/<number of ports>] <proto> <fmt> ...
struct MediaDescription {
  std::string media;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> port_count;
  std::string proto;
  std::vector<std::string> formats;
  std::vector<Line> lines;
  std::vector<Attribute> attributes;

  // The first attribute with this key, or nullptr.
  const Attribute* Find(std::string_view key) const;
  // The values of every attribute with this key, in order.
  std::vector<std::string_view> Values(std::string_view key) const;
};

// A parsed session description: the session-level part, then the media sections in order.
struct SessionDescription {
  Origin origin;
  std::string session_name;
  std::vector<Line> lines;
  std::vector<Attribute> attributes;
  std::vector<MediaDescription> media;

  const Attribute* Find(std::string_view key) const;
  std::vector<std::string_view> Values(std::string_view key) const;
};

// Parses SDP text with CRLF or LF line ends. Unknown attributes and line types are kept. The
// structure is checked: every line is "<letter>=<text>", "v=0" comes first, o= and s= are present
// and well formed, and every m= line has a media, a port, a protocol and at least one format.
// Error texts name the offending line, e.g. `sdp: invalid syntax "xyz"`.
common::Result<SessionDescription> Parse(std::string_view text);

// Writes the description back as SDP with CRLF line ends: within each level the kept lines come
// first, then the attributes, which is the order RFC 8866 section 5 requires.
std::string Write(const SessionDescription& description);

}  // namespace rtc::sdp
