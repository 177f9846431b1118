#include "http/content_sniff.hpp"

#include <array>

namespace http {

namespace {

// Only the first 512 bytes are considered (WHATWG MIME Sniffing, "resource header").
constexpr std::size_t kSniffLength = 512;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool IsWhitespace(char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// "<TAG" at the start, case-insensitively, followed by a space or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (UpperAscii(data[i]) != tag[i]) return false;
  }
  char terminator = data[tag.size()];
  return terminator == ' ' || terminator == '>';
}

bool IsHtml(std::string_view data) {
  constexpr std::array<std::string_view, 17> kTags = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kTags) {
    if (MatchesHtmlTag(data, tag)) return true;
  }
  return false;
}

struct ExactSignature {
  std::string_view prefix;
  std::string_view type;
};

constexpr std::array<ExactSignature, 12> kExactSignatures = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"BM", "image/bmp"},
    {std::string_view("PK\x03\x04", 4), "application/zip"},
    {"\x1F\x8B\x08", "application/x-gzip"},
}};

// Bytes that never occur in text (WHATWG MIME Sniffing, "binary data byte").
bool IsBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLength);
  std::size_t first = 0;
  while (first < data.size() && IsWhitespace(data[first])) ++first;
  std::string_view trimmed = data.substr(first);

  if (IsHtml(trimmed)) return "text/html; charset=utf-8";
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const ExactSignature& signature : kExactSignatures) {
    if (data.starts_with(signature.prefix)) return signature.type;
  }
  for (char c : trimmed) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return kBinary;
  }
  return kText;
}

}  // namespace http
