#include "rtc/sdp/session_description.hpp"

#include <algorithm>
#include <charconv>

#include "rtc/sdp/text.hpp"

namespace rtc::sdp {
namespace {

// Every table of the model grows with the text; one cap on the text bounds them all. Real
// descriptions stay below 20 KiB even with many candidates.
constexpr std::size_t kMaxDescriptionBytes = 1 << 20;

const Attribute* FindIn(const std::vector<Attribute>& attributes, std::string_view key) {
  auto it = std::ranges::find(attributes, key, &Attribute::key);
  return it == attributes.end() ? nullptr : &*it;
}

std::vector<std::string_view> ValuesIn(const std::vector<Attribute>& attributes, std::string_view key) {
  std::vector<std::string_view> values;
  for (const Attribute& attribute : attributes) {
    if (attribute.key == key) values.push_back(attribute.value);
  }
  return values;
}

std::unexpected<common::Error> InvalidSyntax(std::string_view line) {
  return common::Fail("sdp: invalid syntax " + Quoted(line));
}

std::unexpected<common::Error> InvalidValue(std::string_view line) {
  return common::Fail("sdp: invalid value " + Quoted(line));
}

//   a=<attribute-name>
//   a=<attribute-name>:<attribute-value>
common::Result<Attribute> ParseAttribute(std::string_view line) {
  std::string_view text = line.substr(2);
  std::size_t colon = text.find(':');
  Attribute attribute;
  attribute.key = std::string(text.substr(0, colon));
  if (attribute.key.empty() || attribute.key.find(' ') != std::string::npos) return InvalidSyntax(line);
  if (colon != std::string_view::npos) {
    attribute.value = std::string(text.substr(colon + 1));
    attribute.has_value = true;
  }
  return attribute;
}

//   o=<username> <sess-id> <sess-version> <nettype> <addrtype> <unicast-address>
common::Result<Origin> ParseOrigin(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line.substr(2));
  if (fields.size() != 6) return InvalidValue(line);
  Origin origin;
  auto id = ParseNumber<std::uint64_t>(fields[1]);
  auto version = ParseNumber<std::uint64_t>(fields[2]);
  if (!id || !version) return InvalidValue(line);
  origin.username = std::string(fields[0]);
  origin.session_id = *id;
  origin.session_version = *version;
  origin.network_type = std::string(fields[3]);
  origin.address_type = std::string(fields[4]);
  origin.address = std::string(fields[5]);
  return origin;
}

//   m=<media> <port>[/<number of ports>] <proto> <fmt> ...
common::Result<MediaDescription> ParseMediaLine(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line.substr(2));
  if (fields.size() < 4) return InvalidValue(line);
  MediaDescription media;
  media.media = std::string(fields[0]);
  std::string_view port_text = fields[1];
  std::size_t slash = port_text.find('/');
  auto port = ParseNumber<std::uint16_t>(port_text.substr(0, slash));
  if (!port) return InvalidValue(line);
  media.port = *port;
  if (slash != std::string_view::npos) {
    auto count = ParseNumber<std::uint16_t>(port_text.substr(slash + 1));
    if (!count) return InvalidValue(line);
    media.port_count = count;
  }
  media.proto = std::string(fields[2]);
  for (std::size_t i = 3; i < fields.size(); ++i) media.formats.emplace_back(fields[i]);
  return media;
}

bool IsWellFormedLine(std::string_view line) {
  return line.size() >= 2 && line[0] >= 'a' && line[0] <= 'z' && line[1] == '=';
}

// The lines of the text without their CRLF or LF ends; empty lines are dropped.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Adds one line below the v= line to the session level or to the current media section.
common::Status AddLine(SessionDescription& description, std::string_view line, bool& has_origin,
                       bool& has_name) {
  char type = line[0];
  std::string_view text = line.substr(2);
  bool in_media = !description.media.empty();
  if (type == 'm') {
    auto media = ParseMediaLine(line);
    if (!media) return std::unexpected(media.error());
    description.media.push_back(std::move(*media));
    return {};
  }
  if (type == 'a') {
    auto attribute = ParseAttribute(line);
    if (!attribute) return std::unexpected(attribute.error());
    auto& attributes = in_media ? description.media.back().attributes : description.attributes;
    attributes.push_back(std::move(*attribute));
    return {};
  }
  if (type == 'v') return InvalidSyntax(line);
  if (type == 'o' || type == 's') {
    bool& seen = type == 'o' ? has_origin : has_name;
    if (in_media || seen) return InvalidSyntax(line);
    seen = true;
    if (type == 's') {
      description.session_name = std::string(text);
      return {};
    }
    auto origin = ParseOrigin(line);
    if (!origin) return std::unexpected(origin.error());
    description.origin = std::move(*origin);
    return {};
  }
  auto& lines = in_media ? description.media.back().lines : description.lines;
  lines.push_back(Line{type, std::string(text)});
  return {};
}

void WriteLine(std::string& out, char type, std::string_view text) {
  out += type;
  out += '=';
  out += text;
  out += "\r\n";
}

void WriteLinesAndAttributes(std::string& out, const std::vector<Line>& lines,
                             const std::vector<Attribute>& attributes) {
  for (const Line& line : lines) WriteLine(out, line.type, line.text);
  for (const Attribute& attribute : attributes) {
    out += "a=";
    out += attribute.key;
    if (attribute.has_value) {
      out += ':';
      out += attribute.value;
    }
    out += "\r\n";
  }
}

}  // namespace

const Attribute* MediaDescription::Find(std::string_view key) const { return FindIn(attributes, key); }

std::vector<std::string_view> MediaDescription::Values(std::string_view key) const {
  return ValuesIn(attributes, key);
}

const Attribute* SessionDescription::Find(std::string_view key) const { return FindIn(attributes, key); }

std::vector<std::string_view> SessionDescription::Values(std::string_view key) const {
  return ValuesIn(attributes, key);
}

common::Result<SessionDescription> Parse(std::string_view text) {
  if (text.size() > kMaxDescriptionBytes) return common::Fail("sdp: description too large");
  std::vector<std::string_view> lines = SplitLines(text);
  if (lines.empty()) return common::Fail("sdp: empty description");
  for (std::string_view line : lines) {
    if (!IsWellFormedLine(line)) return InvalidSyntax(line);
  }
  if (lines.front()[0] != 'v') return InvalidSyntax(lines.front());
  if (lines.front() != "v=0") return InvalidValue(lines.front());

  SessionDescription description;
  bool has_origin = false;
  bool has_name = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto added = AddLine(description, lines[i], has_origin, has_name); !added) {
      return std::unexpected(added.error());
    }
  }
  if (!has_origin) return common::Fail("sdp: missing \"o=\" line");
  if (!has_name) return common::Fail("sdp: missing \"s=\" line");
  return description;
}

std::string Write(const SessionDescription& description) {
  std::string out;
  WriteLine(out, 'v', "0");
  const Origin& o = description.origin;
  WriteLine(out, 'o',
            o.username + ' ' + std::to_string(o.session_id) + ' ' + std::to_string(o.session_version) + ' ' +
                o.network_type + ' ' + o.address_type + ' ' + o.address);
  WriteLine(out, 's', description.session_name);
  WriteLinesAndAttributes(out, description.lines, description.attributes);
  for (const MediaDescription& media : description.media) {
    std::string port = std::to_string(media.port);
    if (media.port_count) port += '/' + std::to_string(*media.port_count);
    std::string m = media.media + ' ' + port + ' ' + media.proto;
    for (const std::string& format : media.formats) m += ' ' + format;
    WriteLine(out, 'm', m);
    WriteLinesAndAttributes(out, media.lines, media.attributes);
  }
  return out;
}

}  // namespace rtc::sdp
