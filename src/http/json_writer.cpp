#include "http/json_writer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "http/utf8.hpp"

namespace http {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

void AppendAsciiEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\u00";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
  }
}

bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

void AppendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (NeedsEscape(c)) {
        AppendAsciiEscaped(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    utf8::Rune rune = utf8::DecodeRune(text.substr(i));
    if (!rune.valid) {
      out += "\\ufffd";
    } else if (rune.value == 0x2028 || rune.value == 0x2029) {
      out += rune.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, rune.size));
    }
    i += rune.size;
  }
  out += '"';
}

void AppendValue(std::string& out, const JsonValue& value);

void AppendObject(std::string& out, const JsonObject& object) {
  out += '{';
  bool first = true;
  for (const auto& [key, member] : object.Members()) {
    if (!first) out += ',';
    first = false;
    AppendString(out, key);
    out += ':';
    AppendValue(out, member);
  }
  out += '}';
}

void AppendArray(std::string& out, const JsonArray& array) {
  out += '[';
  bool first = true;
  for (const JsonValue& element : array.Elements()) {
    if (!first) out += ',';
    first = false;
    AppendValue(out, element);
  }
  out += ']';
}

// The shortest text that reads back as the same number; JSON has no NaN or infinity.
void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", value);
}

void AppendValue(std::string& out, const JsonValue& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendString(out, v);
        } else if constexpr (std::is_same_v<T, JsonObject>) {
          AppendObject(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          AppendArray(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendNumber(out, v);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      value.Get());
}

}  // namespace

std::string EncodeJson(const JsonValue& value) {
  std::string out;
  AppendValue(out, value);
  out += '\n';
  return out;
}

}  // namespace http
