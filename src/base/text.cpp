/*
 * ASCII-only helpers for reading wire text. Both decimal parsers delegate to read_digits, which
 * checks each digit against the bound before multiplying, so no value wraps. The signed parser
 * reads the magnitude as unsigned and negates it with two's complement, which lets it reach
 * INT64_MIN. The two percent decoders differ in '+' handling and in how they treat a malformed
 * escape.
 */
#include "base/text.hpp"

namespace radu::text {

std::string_view trim_ascii_white_space(std::string_view text) {
  while (!text.empty() && is_ascii_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_ascii_white_space(std::string_view text) {
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  // Each pass skips a white-space run and then takes the next word; trailing white space leaves i
  // equal to start, so nothing is added.
  while (i < text.size()) {
    while (i < text.size() && is_ascii_white_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_white_space(text[i])) ++i;
    if (i > start) runs.push_back(text.substr(start, i - start));
  }
  return runs;
}

namespace {

// The digits of `digits` as a number of at most `max`, nothing else in it.
std::expected<std::uint64_t, DecimalError> read_digits(std::string_view digits, std::uint64_t max) {
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::BadDigit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit > max, without wrapping.
    if (digit > max || value > (max - digit) / 10) return std::unexpected(DecimalError::TooLarge);
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view text,
                                                         UnsignedDecimal form) {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  if (form.plus && text.front() == '+') {
    text.remove_prefix(1);
    // A lone '+' is BadDigit, not Empty.
    if (text.empty()) return std::unexpected(DecimalError::BadDigit);
  }
  return read_digits(text, form.max);
}

std::expected<std::int64_t, DecimalError> parse_signed_decimal(std::string_view text,
                                                               SignedDecimal form) {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  const bool negative = text.front() == '-';
  if (negative || (form.plus && text.front() == '+')) {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(DecimalError::BadDigit);
  }
  // The magnitude allowed: -(min) computed without overflowing at INT64_MIN.
  const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(form.min + 1)) + 1
                                       : static_cast<std::uint64_t>(form.max);
  // With the default min, "-9223372036854775808" has limit 2^63, so it reads; ~m + 1 is 2^63
  // again, which converts to INT64_MIN.
  auto magnitude = read_digits(text, limit);
  if (!magnitude) {
    // An overflowing negative number is below form.min, so it is reported as TooSmall.
    if (magnitude.error() == DecimalError::TooLarge && negative)
      return std::unexpected(DecimalError::TooSmall);
    return std::unexpected(magnitude.error());
  }
  // Two's complement negation in unsigned arithmetic reaches INT64_MIN too.
  return static_cast<std::int64_t>(negative ? ~*magnitude + 1 : *magnitude);
}

bool is_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Bytes outside A-Z must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  // The size check comes first, so substr is never asked for more than text holds.
  return text.size() >= prefix.size() &&
         equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

std::string lower_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // High nibble first: byte 0xa5 gives "a5".
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 0xf];
  }
  return out;
}

void append_percent_escape(std::string& out, unsigned char byte) {
  out += '%';
  out += kUpperHexDigits[byte >> 4];
  out += kUpperHexDigits[byte & 0xf];
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must exist: a trailing "%4" is copied as is, and "%zz" copies the '%' here
    // and the letters on later passes.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> form_decode_strict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(text[i + 1]);
      const int low = hex_digit_value(text[i + 2]);
      // A complete but non-hex escape rejects the whole text; a decoded "%2B" stays '+', because
      // only a literal '+' becomes a space.
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace radu::text
