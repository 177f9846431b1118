#include "http/json_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "http/headers.hpp"
#include "http/utf8.hpp"

namespace http {

namespace {

using Json = nlohmann::json;

bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<char32_t> HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<char32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<char32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<char32_t>(c - 'A' + 10);
  return std::nullopt;
}

// The code unit of a "\uXXXX" escape starting at `at`, if one is there.
std::optional<char32_t> UnicodeEscapeAt(std::string_view text, std::size_t at) {
  if (text.size() < at + 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    std::optional<char32_t> digit = HexDigitValue(text[i]);
    if (!digit) return std::nullopt;
    unit = unit << 4 | *digit;
  }
  return unit;
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// At a "\uXXXX" escape: how many bytes it spans (12 for a surrogate pair) and whether it is a
// lone surrogate. Anything else spans 0.
struct EscapeSpan {
  std::size_t length;
  bool lone_surrogate;
};

EscapeSpan UnicodeEscapeSpanAt(std::string_view text, std::size_t at) {
  std::optional<char32_t> unit = UnicodeEscapeAt(text, at);
  if (!unit) return {0, false};
  if (IsLowSurrogate(*unit)) return {6, true};
  if (!IsHighSurrogate(*unit)) return {6, false};
  std::optional<char32_t> next = UnicodeEscapeAt(text, at + 6);
  if (next && IsLowSurrogate(*next)) return {12, false};
  return {6, true};
}

// The reader accepts only well-formed UTF-8 and paired surrogate escapes, where the API accepts
// anything and substitutes U+FFFD. Rewrites the text into that form when it needs it. Outside
// strings such bytes stay syntax errors either way.
std::optional<std::string> ReplaceInvalidText(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    if (!out) out.emplace().reserve(text.size() + 16);
    out->append(text.substr(copied, at - copied));
    out->append(with);
    copied = at + length;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      EscapeSpan escape = UnicodeEscapeSpanAt(text, i);
      if (escape.lone_surrogate) replace(i, escape.length, "\\ufffd");
      if (escape.length != 0) {
        i += escape.length;
      } else {
        i += (i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0x80) ? 2 : 1;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      continue;
    }
    utf8::Rune rune = utf8::DecodeRune(text.substr(i));
    if (!rune.valid) replace(i, 1, "\xEF\xBF\xBD");
    i += rune.size;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// Keeps the reader's description of a syntax fault and drops its "[json.exception...] " tag.
std::string SyntaxErrorText(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with('[')) {
    std::size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", what);
}

// Receives the reader's events for the first value. A type fault is remembered (the first one
// wins) and reading goes on, so that a syntax fault anywhere in the value takes precedence.
class RecordReader {
 public:
  explicit RecordReader(std::span<const JsonField> fields) : fields_(fields) {}

  bool null() { return Scalar(); }
  bool boolean(bool) { return Mismatch("bool"); }
  bool number_integer(Json::number_integer_t value) {
    // Only a token with a minus sign reaches here; "-0" is the one that reads as 0.
    return Number(value == 0 ? std::string("-0") : fmt::format("{}", value));
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (depth_ != 1 || field_ == nullptr) return Number("");
    if (auto* target = std::get_if<std::uint16_t*>(&field_->destination); target && value <= 0xFFFF) {
      **target = static_cast<std::uint16_t>(value);
      return Scalar();
    }
    return Number(fmt::format("{}", value));
  }
  bool number_float(Json::number_float_t, const Json::string_t& text) { return Number(text); }
  bool string(Json::string_t& value) {
    if (depth_ != 1 || field_ == nullptr) return Mismatch("string");
    if (auto* target = std::get_if<std::string*>(&field_->destination)) {
      **target = std::move(value);
      return Scalar();
    }
    return Mismatch("string");
  }
  bool binary(Json::binary_t&) { return Mismatch("binary"); }
  bool start_object(std::size_t) { return Open("object"); }
  bool start_array(std::size_t) { return Open("array"); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(Json::string_t& key) {
    if (depth_ == 1) field_ = FindField(key);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_position_ = position;
    syntax_error_ = SyntaxErrorText(ex);
    return false;
  }

  const std::string& SyntaxError() const { return syntax_error_; }
  std::size_t SyntaxErrorPosition() const { return syntax_error_position_; }
  const std::optional<std::string>& TypeError() const { return type_error_; }

 private:
  const JsonField* FindField(std::string_view key) const {
    for (const JsonField& field : fields_) {
      if (field.key == key) return &field;
    }
    for (const JsonField& field : fields_) {
      if (EqualFoldAscii(field.key, key)) return &field;
    }
    return nullptr;
  }

  static std::string_view TypeName(const JsonField& field) {
    return std::holds_alternative<std::string*>(field.destination) ? "string" : "uint16";
  }

  // A value of JSON kind `kind` (with its text, for numbers) that its place does not accept.
  bool Mismatch(std::string_view kind) {
    if (depth_ == 0) {
      Remember(fmt::format("json: cannot unmarshal {} into a value of type object", kind));
    } else if (depth_ == 1 && field_ != nullptr) {
      Remember(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", kind, field_->key,
                           TypeName(*field_)));
    }
    return Scalar();
  }

  // A number (its text, when known) that its place may not accept.
  bool Number(std::string_view text) {
    if (!text.empty() && depth_ == 1 && field_ != nullptr &&
        std::holds_alternative<std::uint16_t*>(field_->destination)) {
      return Mismatch(fmt::format("number {}", text));
    }
    return Mismatch("number");
  }

  // A scalar value has ended: a member's value at depth 1 leaves its field.
  bool Scalar() {
    if (depth_ == 1) field_ = nullptr;
    return true;
  }

  bool Open(std::string_view kind) {
    bool record = depth_ == 0 && kind == "object";
    if (!record) Mismatch(kind);
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return Scalar();
  }

  void Remember(std::string text) {
    if (!type_error_) type_error_ = std::move(text);
  }

  std::span<const JsonField> fields_;
  std::size_t depth_ = 0;
  const JsonField* field_ = nullptr;
  std::optional<std::string> type_error_;
  std::string syntax_error_;
  std::size_t syntax_error_position_ = 0;
};

}  // namespace

common::Status DecodeJsonBody(std::string_view body, std::span<const JsonField> fields) {
  std::optional<std::string> replaced = ReplaceInvalidText(body);
  std::string_view text = replaced ? std::string_view(*replaced) : body;
  if (std::all_of(text.begin(), text.end(), IsJsonWhitespace)) return common::Fail("EOF");

  RecordReader reader(fields);
  bool complete = false;
  try {
    complete =
        Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& ex) {
    return common::Fail(fmt::format("json: {}", ex.what()));
  }
  if (!complete) {
    // The reader counts the end of input as one more character read.
    if (reader.SyntaxErrorPosition() > text.size()) return common::Fail("unexpected EOF");
    return common::Fail(reader.SyntaxError());
  }
  if (reader.TypeError()) return common::Fail(*reader.TypeError());
  return {};
}

common::Status DecodeJsonBody(std::string_view body, std::initializer_list<JsonField> fields) {
  return DecodeJsonBody(body, std::span<const JsonField>(fields.begin(), fields.size()));
}

}  // namespace http
