/*
 * Serialises nlohmann JSON values to compact text by a recursive walk: dump and append_dump both
 * run append_value, which switches on the value's type and passes strings to append_string and
 * doubles to append_double. append_string checks UTF-8 first, so the escaper only ever sees valid
 * UTF-8. The print functions add a newline and write the whole line to standard output in one
 * call.
 */
#include "base/json_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::json {
namespace {

// A template so json and ordered_json share one walk; object keys come out in the order the
// value's own iterator gives them.
template <class J>
void append_value(std::string& out, const J& v) {
  using T = nlohmann::detail::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: out += "null"; break;
    case T::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case T::number_integer: out += std::to_string(v.template get<std::int64_t>()); break;
    case T::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); break;
    case T::number_float: append_double(out, v.template get<double>()); break;
    case T::string: append_string(out, v.template get_ref<const std::string&>()); break;
    case T::binary: out += "null"; break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, item);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_value(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

void append_escaped_valid(std::string& out, std::string_view s) {
  static constexpr const char* hex = text::kLowerHexDigits;
  // Bytes that need no escape are copied a run at a time.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(s.data() + run, s.size() - run);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  // Invalid input is repaired rather than refused, and the repair is escaped like any valid text.
  if (utf8::valid(text)) {
    append_escaped_valid(out, text);
  } else {
    append_escaped_valid(out, utf8::lossy(text));
  }
  out += '"';
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e[+-]x.
  char buf[64];
  // Scientific form without a precision gives the shortest digits that read back as the same
  // double: 1e20 gives "1e+20" and 0.00000015 gives "1.5e-07".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out += '-';
  // kk: position of the decimal point relative to the digits.
  const int len = static_cast<int>(digits.size());
  // kk is the number of digits before the decimal point; for 1.5e-07 the digits are "15" and kk is
  // -6.
  const int kk = exp + 1;
  // Whole numbers of up to 16 digits are padded with zeros and get ".0": 100 is "1e+02", digits
  // "1", kk 3, written "100.0"; zero gives "0.0".
  if (len <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - len), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (len > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string dump(const json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

void append_dump(std::string& out, const json& value) { append_value(out, value); }

std::string dump(const ordered_json& value) {
  std::string out;
  append_value(out, value);
  return out;
}

}  // namespace radu::json

namespace radu {

void print_text_line(std::string text) {
  text += '\n';
  // A closed standard output loses the answer; there is nothing else to do.
  (void)files::write_all(STDOUT_FILENO, text);
}

void print_json_line(const nlohmann::json& value) { print_text_line(json::dump(value)); }
void print_json_line(const nlohmann::ordered_json& value) { print_text_line(json::dump(value)); }

}  // namespace radu
