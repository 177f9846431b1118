#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace http {

class JsonValue;

// A JSON array, its elements in the order they were added.
class JsonArray {
 public:
  JsonArray& Add(JsonValue value);
  const std::vector<JsonValue>& Elements() const { return elements_; }

 private:
  std::vector<JsonValue> elements_;
};

// A JSON object whose members are kept in ascending byte order of their keys, one per key.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;

  JsonObject() = default;
  JsonObject(std::initializer_list<Member> members);

  // Adds the member, or replaces the value of the member with the same key.
  JsonObject& Set(std::string key, JsonValue value);
  const std::vector<Member>& Members() const { return members_; }

 private:
  std::vector<Member> members_;
};

// A JSON value to write: null, boolean, signed or unsigned 64-bit integer, number, text, object
// or array. A number that is not finite is written as null.
class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string,
                               JsonObject, JsonArray>;

  JsonValue() : storage_(nullptr) {}
  JsonValue(std::nullptr_t) : storage_(nullptr) {}
  JsonValue(bool value) : storage_(value) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) JsonValue(T value) {
    if constexpr (std::is_signed_v<T>) {
      storage_ = static_cast<std::int64_t>(value);
    } else {
      storage_ = static_cast<std::uint64_t>(value);
    }
  }
  JsonValue(std::string value) : storage_(std::move(value)) {}
  JsonValue(std::string_view value) : storage_(std::string(value)) {}
  JsonValue(const char* value) : storage_(std::string(value)) {}
  JsonValue(double value) : storage_(value) {}
  JsonValue(JsonObject value) : storage_(std::move(value)) {}
  JsonValue(JsonArray value) : storage_(std::move(value)) {}

  const Storage& Get() const { return storage_; }

 private:
  Storage storage_;
};

}  // namespace http
