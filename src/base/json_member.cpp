/*
 * Finds members of a nlohmann::json object without exceptions; a non-object, a missing key or a
 * non-string text member reads as nullptr.
 */
#include "base/json_member.hpp"

namespace radu::json {

const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* text_member(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = member(value, key);
  if (found == nullptr || !found->is_string()) return nullptr;
  // Points at the string stored inside `value`; no copy is made.
  return &found->get_ref<const std::string&>();
}

}  // namespace radu::json
