#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

// Header fields of a request or reply, in arrival/insertion order. Names compare without regard
// to ASCII letter case (RFC 9110 section 5.1).
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The value of the first field called `name`, or the empty text when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field called `name` with one field holding `value`.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// The media type of a Content-Type value, its parameters and surrounding blanks dropped:
// "Application/SDP; charset=utf-8" gives "Application/SDP" (compare it with EqualFoldAscii).
std::string_view MediaType(std::string_view contentType);

// ASCII case-insensitive equality, the comparison used for header names and JSON keys.
bool EqualFoldAscii(std::string_view a, std::string_view b);

}  // namespace http
