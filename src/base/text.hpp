// ASCII text helpers shared by every reader of wire text: trimming white
// space, lower-casing and comparison without regard to case (ASCII only,
// whatever the locale), hexadecimal digits, and the two percent-decodings in
// use.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace radu::text {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at its
// start and its end.
std::string_view trim_ascii_white_space(std::string_view text);

// `text` with A-Z mapped to a-z.
std::string ascii_lowered(std::string_view text);

// Equal sizes and equal bytes once A-Z are mapped to a-z.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, compared as equal_ignoring_ascii_case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The value of a hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// Each byte of `bytes` as two lower-case hexadecimal digits.
std::string lower_hex(std::string_view bytes);

// Appends "%XX" for `byte`, with upper-case digits.
void append_percent_escape(std::string& out, unsigned char byte);

// Lenient percent-decoding: each "%XX" with two hexadecimal digits becomes
// the byte XX; a "%" not followed by two hexadecimal digits stays as it is.
// Every other byte, "+" included, is copied.
std::string percent_decode(std::string_view text);

// Strict form decoding (application/x-www-form-urlencoded): "+" is a space
// and "%XX" the byte XX; a "%" with fewer than two bytes after it stays
// itself, but a "%" followed by two bytes that are not both hexadecimal
// digits makes the whole text undecodable (nullopt).
std::optional<std::string> form_decode_strict(std::string_view text);

}  // namespace radu::text
