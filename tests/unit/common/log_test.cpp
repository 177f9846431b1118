#include "common/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace common {
namespace {

TEST(EscapeControlCharacters, MakesEveryControlCharacterVisibleAndLeavesTheRest) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"viewer-1", "viewer-1"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"back\\slash stays", "back\\slash stays"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa5"},  // UTF-8
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControlCharacters(c.in), c.out) << c.in;
}

// Runs `body` with standard error sent to a file and returns what was written.
template <typename Body>
std::string CaptureStderr(Body body) {
  std::fflush(stderr);
  char path[] = "/tmp/log_test_XXXXXX";
  const int file = ::mkstemp(path);
  const int saved = ::dup(2);
  ::dup2(file, 2);
  body();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

TEST(Log, EscapesTextArgumentsButNotTheFormatOrOtherValues) {
  const std::string forged = "x\n2026/01/01 00:00:00 Shutting down...\x1b[2J";
  const std::string written = CaptureStderr([&] {
    Log("[API] Creating peer: {} ({} bytes)", forged, forged.size());
    Log("[SR] Peer {} video SSRC still 0 \u2014 skipping SR", std::string_view("a\rb"));
  });
  std::istringstream lines(written);
  std::string first;
  std::string second;
  std::string rest;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, rest)) << rest;
  EXPECT_TRUE(
      first.ends_with(" [API] Creating peer: x\\n2026/01/01 00:00:00 Shutting down...\\x1b[2J (42 bytes)"))
      << first;
  EXPECT_TRUE(second.ends_with(" [SR] Peer a\\rb video SSRC still 0 \u2014 skipping SR")) << second;
}

}  // namespace
}  // namespace common
