#include "http/content_sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http {
namespace {

TEST(DetectContentType, LabelsLikeGo) {
  struct Case {
    std::string data;
    std::string_view type;
  };
  const Case cases[] = {
      {"{\"status\":\"ok\"}\n", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {" \n<html><body>", "text/html; charset=utf-8"},
      {"<!doctype html>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<P" must be followed by space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"\xFE\xFFhi", "text/plain; charset=utf-16be"},
      {std::string("text\0more", 9), "application/octet-stream"},
      {"caf\xC3\xA9 \x1c", "application/octet-stream"},
      {"escape \x1b is text", "text/plain; charset=utf-8"},
      {"tab\tand\r\nnewline\x0c", "text/plain; charset=utf-8"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.type) << "data: " << c.data;
}

}  // namespace
}  // namespace http
