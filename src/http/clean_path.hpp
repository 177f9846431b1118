#pragma once

#include <string>
#include <string_view>

namespace http {

// The canonical form of a request path: rooted, no empty, "." or ".." segments (".." drops the
// segment before it and stops at the root), and a trailing slash kept when the input had one.
// A path equal to its clean form is served as is; any other is redirected to the clean form.
// Examples: "" -> "/", "a/b" -> "/a/b", "//x/./y/../z/" -> "/x/z/", "/.." -> "/".
std::string CleanPath(std::string_view path);

}  // namespace http
