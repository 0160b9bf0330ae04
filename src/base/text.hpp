// ASCII text helpers shared by every reader of wire text: white space
// (trimming, splitting), lower-casing and comparison without regard to case
// (ASCII only, whatever the locale), decimal numbers, hexadecimal digits,
// the bytes an HTTP header value may hold, and the two percent-decodings in
// use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace radu::text {

// `c` with A-Z mapped to a-z; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `c` is ASCII white space: space, \t, \n, \v, \f or \r (never a
// byte above 0x7F, whatever the locale).
constexpr bool is_ascii_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `text` without the ASCII white space at its start and its end.
std::string_view trim_ascii_white_space(std::string_view text);

// The runs of `text` between ASCII white space, in order; none for a text
// that is empty or all white space. The views point into `text`.
std::vector<std::string_view> split_ascii_white_space(std::string_view text);

// `text` with A-Z mapped to a-z.
std::string ascii_lowered(std::string_view text);

// Equal sizes and equal bytes once A-Z are mapped to a-z.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Whether `text` begins with `prefix`, compared as equal_ignoring_ascii_case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Why a text is not a decimal number, as a reading from left to right meets
// it: the text is empty, a byte is not a digit (a sign alone included), or
// the number passed the largest (smallest) value allowed.
enum class DecimalError { Empty, BadDigit, TooLarge, TooSmall };

// What parse_decimal accepts besides the digits.
struct UnsignedDecimal {
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  bool plus = false;  // one leading '+' allowed
};

// The number that `text` writes as ASCII digits 0-9, all of it, with as many
// leading zeros as it likes and nothing else: no white space, no sign unless
// `form.plus` lets one '+' lead. Above `form.max` it is TooLarge. Bytes are
// read from the left and the first fault found is the error.
std::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view text,
                                                         UnsignedDecimal form = {});

// What parse_signed_decimal accepts besides the digits; min <= 0 <= max.
struct SignedDecimal {
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  bool plus = false;  // a leading '+' allowed as well as a '-'
};

// parse_decimal for a number that may be negative: one leading '-' (or '+'
// when `form.plus` says so), then the digits; "-0" is 0. Below `form.min`
// it is TooSmall, above `form.max` TooLarge.
std::expected<std::int64_t, DecimalError> parse_signed_decimal(std::string_view text,
                                                               SignedDecimal form = {});

// Whether `value` may stand as an HTTP header value: no control byte other
// than tab, and no DEL (0x7F); bytes above 0x7F pass.
bool is_header_value(std::string_view value);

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
