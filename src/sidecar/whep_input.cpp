#include "sidecar/whep_input.hpp"

#include <fmt/format.h>

#include <optional>

namespace sidecar {
namespace {

std::string_view trimLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The value of "a=<name>:<value>" lines, or nothing for other lines.
std::optional<std::string_view> attributeValue(std::string_view line, std::string_view name) {
  if (!line.starts_with("a=") || line.size() < 2 + name.size() + 1) return std::nullopt;
  std::string_view rest = line.substr(2);
  if (!rest.starts_with(name) || rest[name.size()] != ':') return std::nullopt;
  return rest.substr(name.size() + 1);
}

// A refused line as an error quotes it: at most its start, since a body may be one long line.
std::string quoted(std::string_view line) { return fmt::format("\"{}\"", line.substr(0, 80)); }

common::Status takeLine(std::string_view line, TrickleFragment& fragment) {
  if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
    return common::Fail("not an SDP line: " + quoted(line));
  }
  if (line == "a=end-of-candidates") {
    fragment.endOfCandidates = true;
  } else if (line.starts_with("a=candidate")) {
    auto value = attributeValue(line, "candidate");
    if (!value || value->empty()) return common::Fail("candidate without a value: " + quoted(line));
    fragment.candidates.push_back(fmt::format("candidate:{}", *value));
  } else if (line.starts_with("a=ice-ufrag") || line.starts_with("a=ice-pwd")) {
    bool ufrag = line.starts_with("a=ice-ufrag");
    auto value = attributeValue(line, ufrag ? "ice-ufrag" : "ice-pwd");
    if (!value || value->empty()) return common::Fail("ICE credential without a value: " + quoted(line));
    std::string& field = ufrag ? fragment.iceUfrag : fragment.icePwd;
    if (field.empty()) field = std::string(*value);
  } else if (auto mid = attributeValue(line, "mid"); mid && fragment.mid.empty()) {
    fragment.mid = std::string(*mid);
  }
  return {};
}

}  // namespace

common::Result<TrickleFragment> parseTrickleFragment(std::string_view body) {
  TrickleFragment fragment;
  while (!body.empty()) {
    std::size_t end = body.find('\n');
    std::string_view line = trimLine(body.substr(0, end));
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    if (line.empty()) continue;
    if (common::Status taken = takeLine(line, fragment); !taken) return common::Fail(taken.error());
  }
  return fragment;
}

IfMatch compareIfMatch(std::string_view field, std::string_view etag) {
  constexpr std::string_view kBlanks = " \t";
  auto trim = [kBlanks](std::string_view text) {
    std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::string_view();
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  };
  field = trim(field);
  if (field.empty()) return IfMatch::kAbsent;
  if (field == "*") return IfMatch::kAny;
  while (!field.empty()) {
    std::size_t comma = field.find(',');
    // A weak tag never matches under strong comparison.
    if (trim(field.substr(0, comma)) == etag) return IfMatch::kMatches;
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
  }
  return IfMatch::kDiffers;
}

}  // namespace sidecar
