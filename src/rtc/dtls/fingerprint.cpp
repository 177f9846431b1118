#include "rtc/dtls/fingerprint.hpp"

#include <optional>

namespace rtc::dtls {
namespace {

constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

std::optional<std::uint8_t> HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  return std::nullopt;
}

}  // namespace

std::string FormatFingerprint(std::span<const std::uint8_t> digest) {
  std::string text;
  text.reserve(digest.size() * 3);
  for (const std::uint8_t byte : digest) {
    if (!text.empty()) text += ':';
    text += kUpperHexDigits[byte >> 4];
    text += kUpperHexDigits[byte & 0x0f];
  }
  return text;
}

common::Result<std::vector<std::uint8_t>> ParseFingerprint(std::string_view text) {
  // Each byte is two digits, every byte but the first preceded by ':'.
  if (text.size() % 3 != 2) return common::Fail("fingerprint is not colon-separated hex byte pairs");
  std::vector<std::uint8_t> digest;
  digest.reserve((text.size() + 1) / 3);
  for (std::size_t at = 0; at < text.size(); at += 3) {
    if (at > 0 && text[at - 1] != ':')
      return common::Fail("fingerprint is not colon-separated hex byte pairs");
    const auto high = HexValue(text[at]);
    const auto low = HexValue(text[at + 1]);
    if (!high || !low) return common::Fail("fingerprint has a character that is not hex");
    digest.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return digest;
}

}  // namespace rtc::dtls
