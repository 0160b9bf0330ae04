// The compact JSON writer: no spaces, keys in the order the value holds them
// (nlohmann::json keeps them sorted by bytes, ordered_json in insertion order),
// strings escaped minimally with non-ASCII kept as UTF-8 (invalid UTF-8 is
// replaced by U+FFFD rather than refused), integers as integers and other
// numbers in their shortest round-trip form ("1e20", "0.1", "100.0").
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace radu::json {

using nlohmann::json;
using nlohmann::ordered_json;

std::string dump(const json& value);
std::string dump(const ordered_json& value);
// Appends what dump() gives, for texts built from several values.
void append_dump(std::string& out, const json& value);

// Appends `text` as a quoted, escaped JSON string.
void append_string(std::string& out, std::string_view text);
// Appends a floating-point number in its shortest round-trip form.
void append_double(std::string& out, double value);

}  // namespace radu::json

namespace radu {
// Writes one answer line, the compact JSON text and "\n", to standard output.
void print_json_line(const nlohmann::json& value);
void print_json_line(const nlohmann::ordered_json& value);
// Writes `text` (compact JSON text) and "\n" to standard output.
void print_text_line(std::string text);
}  // namespace radu
