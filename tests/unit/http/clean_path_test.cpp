#include "http/clean_path.hpp"

#include <gtest/gtest.h>

namespace http {
namespace {

TEST(CleanPath, MatchesGoCleanWithTrailingSlashKept) {
  struct Case {
    std::string_view path;
    std::string_view clean;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"/peer/create/", "/peer/create/"},
      {"peer/create", "/peer/create"},
      {"//peer//create", "/peer/create"},
      {"/peer/./create", "/peer/create"},
      {"/peer/x/../create", "/peer/create"},
      {"/../health", "/health"},
      {"/a/b/../../..", "/"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/./", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"///", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.path), c.clean) << "path: " << c.path;
}

}  // namespace
}  // namespace http
