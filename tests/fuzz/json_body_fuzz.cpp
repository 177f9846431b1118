// JSON request bodies of the control API.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "http/json_body.hpp"
#include "http/utf8.hpp"

namespace {

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const http::utf8::Rune rune = http::utf8::DecodeRune(text);
    if (!rune.valid) return false;
    text.remove_prefix(rune.size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string id;
  std::string sdp;
  std::string type;
  std::uint16_t port = 0;
  // The shapes the routes decode: text fields (one of them a whole SDP) and a port number.
  const auto status = http::DecodeJsonBody(fuzz::AsText(std::span(data, size)),
                                           {{"id", &id}, {"sdp", &sdp}, {"Type", &type}, {"port", &port}});
  if (!status) return 0;
  // Bad bytes and lone surrogates are replaced, so decoded text is always UTF-8.
  fuzz::Require(IsValidUtf8(id) && IsValidUtf8(sdp) && IsValidUtf8(type), "decoded text is UTF-8");
  return 0;
}
