#include "http/headers.hpp"

#include <algorithm>

namespace http {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view MediaType(std::string_view contentType) {
  std::string_view type = contentType.substr(0, contentType.find(';'));
  constexpr std::string_view kBlanks = " \t";
  std::size_t first = type.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return type.substr(first, type.find_last_not_of(kBlanks) - first + 1);
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& field : fields_) {
    if (EqualFoldAscii(field.name, name)) return field.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const Field& field) { return EqualFoldAscii(field.name, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  Add(name, std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  fields_.push_back(Field{std::string(name), std::move(value)});
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [name](const Field& field) { return EqualFoldAscii(field.name, name); });
}

}  // namespace http
