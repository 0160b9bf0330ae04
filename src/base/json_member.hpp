// Looking up members of library JSON values (nlohmann::json) without
// exceptions: a missing member, a value that is not an object, and a member
// of the wrong kind all read as absent.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace radu::json {

// The member `key` of `value`; nullptr when `value` is not an object or has
// no such member.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key);

// The text of member `key`; nullptr when it is missing or not a string.
const std::string* text_member(const nlohmann::json& value, std::string_view key);

}  // namespace radu::json
