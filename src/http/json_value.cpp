#include "http/json_value.hpp"

#include <algorithm>

namespace http {

JsonObject::JsonObject(std::initializer_list<Member> members) {
  for (const Member& member : members) Set(member.first, member.second);
}

JsonObject& JsonObject::Set(std::string key, JsonValue value) {
  auto position =
      std::lower_bound(members_.begin(), members_.end(), key,
                       [](const Member& member, const std::string& k) { return member.first < k; });
  if (position != members_.end() && position->first == key) {
    position->second = std::move(value);
  } else {
    members_.emplace(position, std::move(key), std::move(value));
  }
  return *this;
}

JsonArray& JsonArray::Add(JsonValue value) {
  elements_.push_back(std::move(value));
  return *this;
}

}  // namespace http
