#pragma once

#include <string_view>

namespace http {

// Labels a reply body from its first bytes, following the WHATWG MIME Sniffing algorithm as Go's
// http.DetectContentType applies it, for a subset of its signatures: HTML tags, XML, PDF,
// PostScript, byte-order marks, GIF, PNG, JPEG, BMP, ZIP, GZIP, then text against binary.
// JSON and other plain text gives "text/plain; charset=utf-8".
std::string_view DetectContentType(std::string_view data);

}  // namespace http
