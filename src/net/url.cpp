/*
 * Parses URL text into a Url by the standard's steps and writes it back out. parse_url cleans the
 * input, reads the scheme, cuts off the fragment and query, and hands the authority to
 * parse_authority, which splits off the user information and port and passes the host to
 * parse_host; that picks bracketed IPv6, opaque, IPv4 or domain form, the last through libidn2
 * label by label. parse_path then resolves dot segments, and each component is percent-encoded
 * with its own EncodeSet. Failures come back as Results holding one of the fixed messages below,
 * and Url's members rebuild text from the stored, already encoded fields.
 */
#include "net/url.hpp"

#include <idn2.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/gcc_warnings.hpp"
#include "base/text.hpp"

namespace radu::net {
namespace {

constexpr std::string_view kRelative = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdn = "invalid international domain name";

// Returns the unexpected side directly, so any Result<T> or Status function can return it whatever
// its value type.
std::unexpected<Error> url_error(std::string_view message) { return fail(std::string(message)); }

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
using text::ascii_lower;

// ---- Percent-encoding ----------------------------------------------------------

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets widen step by step: Query has '#' where Fragment has '`', SpecialQuery adds the
// apostrophe, Path adds '?', '^', '`', '{' and '}' to Query, and Userinfo adds to Path the range
// '[' to '^' (covering '\' and ']') with '/', ':', ';', '=', '@' and '|'. So '#' stays literal in
// a fragment but is escaped in a query.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set: controls and non-ASCII
  if (set == EncodeSet::C0) return false;
  bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

// Works on bytes, not characters: each byte of a multi-byte UTF-8 character is above 0x7E and is
// escaped on its own, so a two-byte character turns into two escapes.
void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      text::append_percent_escape(out, c);
    } else {
      out += ch;
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  append_encoded(out, text, set);
  return out;
}

// ---- IPv4 --------------------------------------------------------------------

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal. Values
// beyond 2^32 are capped there: they fail either way.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  // An empty part, as in "1..2", fails.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" alone leaves nothing to read, so the loop does not run and it counts as 0; a lone "0"
  // stays decimal, while "010" reads as octal 8 and "08" fails on the 8.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : part) {
    auto c = static_cast<unsigned char>(ch);
    unsigned digit;
    // hex_digit_value also accepts letters, so only radix 16 uses it; decimal and octal take a
    // digit only when it is below the radix.
    if (radix == 16 && text::hex_digit_value(ch) >= 0)
      digit = static_cast<unsigned>(text::hex_digit_value(ch));
    else if (is_digit(c) && (c - '0') < static_cast<int>(radix)) digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Capping keeps the running value from overflowing on long digit strings; a part at or above
    // 2^32 still fails in parse_ipv4, whose limits never exceed 2^32.
    if (value > (std::uint64_t{1} << 32)) value = std::uint64_t{1} << 32;
  }
  return value;
}

// Always returns at least one part: "" gives one empty part, "a.b." gives "a", "b" and an empty
// last part, and "a..b" an empty middle one.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  // A trailing empty part comes from a final dot and is dropped once, so "1.2.3.4." is judged by
  // its "4"; a domain of a single empty part never ends in a number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  // Anything parse_ipv4_number accepts counts too, such as "0x1f" or even "0x", so "foo.0x" goes
  // on to parse_ipv4 and is refused there as an IPv4 address rather than kept as a domain.
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  // One trailing dot is dropped as in ends_in_a_number; more than four parts fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return url_error(kBadIpv4);
    numbers.push_back(*n);
  }
  // Every part but the last names a single byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return url_error(kBadIpv4);
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return url_error(kBadIpv4);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  // Written as four decimal bytes, most significant first.
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 --------------------------------------------------------------------

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // piece counts the 16-bit pieces written so far and compress holds the piece index just after a
  // "::", from which pieces are later moved to the end; at() returns -1 past the end, so no
  // look-ahead needs its own bounds check.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  // A leading colon must start a "::"; piece moves to 1 before compress takes it, so "::1" ends
  // with compress 1 and piece 2.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return url_error(kBadIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // A ninth piece fails.
    if (piece == 8) return url_error(kBadIpv6);
    if (at(p) == ':') {
      // A second "::" fails.
      if (compress) return url_error(kBadIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits a piece; a fifth leaves a hex digit under p, which is neither '.'
    // nor ':' and fails below.
    while (length < 4 && at(p) != -1 && text::hex_digit_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(text::hex_digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dot means the digits just read begin a dotted IPv4 tail: p steps back over them to reread
    // them in decimal. The tail fills two pieces, so it must start at piece 6 or earlier, and it
    // has to end the address.
    if (at(p) == '.') {
      if (length == 0) return url_error(kBadIpv6);
      p -= length;
      if (piece > 6) return url_error(kBadIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return url_error(kBadIpv6);
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return url_error(kBadIpv6);
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          unsigned number = static_cast<unsigned>(at(p) - '0');
          // A number that starts with 0 and goes on, as "01", fails, and each number must stay at
          // most 255.
          if (!v4) v4 = number;
          else if (*v4 == 0) return url_error(kBadIpv6);
          else v4 = *v4 * 10 + number;
          if (*v4 > 255) return url_error(kBadIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return url_error(kBadIpv6);
      break;
    }
    // A single colon after a piece must be followed by more text, so a trailing "1:" fails; any
    // other character after a piece fails too.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return url_error(kBadIpv6);
    } else if (at(p) != -1) {
      return url_error(kBadIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after compress to the end, last first. For "::1" swaps is 2 - 1 = 1
  // and address[7] trades with address[1], giving seven zero pieces and then 1. Without "::" all
  // eight pieces must have been written.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return url_error(kBadIpv6);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting best at 1 means a single zero piece is never compressed, and the strict comparison
  // keeps the first of equally long runs. Example: 1,0,0,2,0,0,0,3 compresses the three zeros at
  // index 4 and serializes as "[1:0:0:2::3]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr const char* hex = text::kLowerHexDigits;
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // Earlier pieces leave a trailing colon, so one more makes "::"; at index 0 both are
      // written, and a run at the end gives "1::". ignore_zero then skips the rest of the run up
      // to the next non-zero piece.
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    // Leading zero digits are dropped but the last digit is always written, so 0x00ab gives "ab"
    // and 0 gives "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (v >> shift) & 0xF;
      if (digit == 0 && !started && shift != 0) continue;
      started = true;
      out += hex[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Hosts -------------------------------------------------------------------

bool forbidden_host_code_point(unsigned char c) {
  // Checked on the raw text of opaque hosts and, through forbidden_domain_code_point, on domains
  // after mapping.
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool forbidden_domain_code_point(unsigned char c) {
  // Domains also refuse every C0 control, DEL and '%'; since the text was percent-decoded and
  // mapped first, any '%' still present fails.
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// ---- Domains to ASCII -------------------------------------------------------

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The byte length of the label separator at `at`, 0 when there is none: "."
// and the three full stops that the mapping turns into one (U+3002, U+FF0E,
// U+FF61). Every other character whose mapping holds a dot is disallowed.
std::size_t full_stop_length(std::string_view text, std::size_t at) {
  // Callers pass an index inside the text. The three non-ASCII stops are three bytes each in
  // UTF-8, hence the length 3 that lets the caller step over them; any other non-ASCII byte
  // belongs to a label.
  if (text[at] == '.') return 1;
  if (static_cast<unsigned char>(text[at]) < 0x80) return 0;
  std::string_view rest = text.substr(at);
  if (rest.starts_with("\xE3\x80\x82") || rest.starts_with("\xEF\xBC\x8E") ||
      rest.starts_with("\xEF\xBD\xA1"))
    return 3;
  return 0;
}

bool has_ace_prefix(std::string_view label) {
  // "xn" in either case with literal dashes: an ASCII label carrying this prefix goes to libidn2
  // so its Punycode is checked rather than only lower-cased.
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// One label of a domain in ASCII, appended to `out`. An ASCII label that is
// not Punycode is only lower-cased, whatever its length; every other label
// goes through libidn2's UTS #46 mapping and checks, non-transitional and
// without the STD3 rules.
Status append_ascii_label(std::string& out, std::string_view label) {
  // An empty label, from "a..b" or a trailing dot, takes this branch and appends nothing, so empty
  // labels pass through unchanged.
  if (is_ascii(label) && !has_ace_prefix(label)) {
    for (char c : label) out += ascii_lower(c);
    return {};
  }
  // libidn2 reads up to a NUL. A NUL is valid for the mapping and refused
  // right after it as a forbidden code point, so it is refused here as one.
  if (label.find('\0') != std::string_view::npos) return url_error(kBadDomainChar);
  // The copy gives libidn2 the NUL-terminated string it reads.
  const std::string input(label);
  uint8_t* ascii = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &ascii,
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Owning the output before the result is checked frees whatever libidn2 allocated on every path.
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(ascii, &idn2_free);
  if (rc != IDN2_OK || !ascii) return url_error(kBadIdn);
  out += reinterpret_cast<const char*>(ascii);
  return {};
}

// The standard's domain to ASCII without its strict checks: UTS #46 ToASCII,
// non-transitional, checking bidi and joiners, with neither the STD3 rules
// nor the DNS length limits. libidn2 enforces those limits (63 bytes a label,
// 255 a domain) on whatever it converts, so the domain goes to it label by
// label and ASCII labels never reach it: a long host name in ASCII reads as
// before. The result is lower case; an empty one (a host made only of
// ignored characters such as U+00AD) fails.
Result<std::string> domain_to_ascii(std::string_view domain) {
  std::string out;
  std::size_t start = 0;
  // The loop runs one step past the last byte so the final label is flushed. Each separator, ASCII
  // or full-width, is written back as one '.', and i skips its whole byte length: "a", U+3002, "b"
  // gives "a.b", and "a." gives "a." with an empty last label.
  for (std::size_t i = 0; i <= domain.size();) {
    // The end of the domain ends its last label.
    std::size_t stop = i < domain.size() ? full_stop_length(domain, i) : 1;
    if (stop == 0) {
      ++i;
      continue;
    }
    if (auto ok = append_ascii_label(out, domain.substr(start, i - start)); !ok)
      return std::unexpected(std::move(ok.error()));
    if (i < domain.size()) out += '.';
    i += stop;
    start = i;
  }
  if (out.empty()) return url_error(kBadIdn);
  return out;
}

// What parse_host yields: the host's kind and its serialized text, brackets included for IPv6.
struct Host {
  HostKind kind = HostKind::Empty;
  std::string text;
};

Result<Host> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // The text between the brackets comes back in the compressed form, so "[0:0::1]" is stored as
    // "[::1]".
    if (input.back() != ']' || input.size() < 2) return url_error(kBadIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(std::move(address.error()));
    return Host{HostKind::Ipv6, serialize_ipv6(*address)};
  }
  // Hosts of other schemes are neither decoded nor mapped: a forbidden code point fails, '%'
  // escapes stay as written, and only controls and non-ASCII bytes are encoded.
  if (!special) {
    for (char c : input)
      if (forbidden_host_code_point(static_cast<unsigned char>(c)))
        return url_error(kBadDomainChar);
    if (input.empty()) return Host{HostKind::Empty, ""};
    return Host{HostKind::Opaque, encoded(input, EncodeSet::C0)};
  }
  // The standard's order: percent-decode, convert to ASCII, and only then
  // look for forbidden code points and numbers, so that "％" or a full-width
  // "１２７．０．０．１" is judged as what it maps to.
  std::string decoded = text::percent_decode(input);
  if (decoded.empty()) return url_error(kEmptyHost);
  auto domain = domain_to_ascii(decoded);
  if (!domain) return std::unexpected(std::move(domain.error()));
  for (char c : *domain)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return url_error(kBadDomainChar);
  if (ends_in_a_number(*domain)) {
    auto v4 = parse_ipv4(*domain);
    if (!v4) return std::unexpected(std::move(v4.error()));
    return Host{HostKind::Ipv4, std::move(*v4)};
  }
  return Host{HostKind::Domain, std::move(*domain)};
}

// ---- Paths -------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

// The length filter spares the lowering for most segments; lowering lets "%2E%2e" and the like
// match.
bool double_dot(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string l;
  for (char c : s) l += ascii_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

bool is_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

// The path of a hierarchical URL from its text (which, when not empty,
// begins with a separator): dot segments resolved, segments encoded.
std::string parse_path(std::string_view text, bool special) {
  // An empty path is "/" for special schemes and stays empty otherwise. body drops the leading
  // separator, each later separator ('\' too for special schemes) ends a segment, and segments are
  // joined with '/'. For "/a/b/.." the segments a and b are read, then ".." pops b and, being
  // last, adds an empty segment: "/a/".
  std::vector<std::string> segments;
  if (text.empty()) {
    if (special) segments.emplace_back();
  } else {
    std::string_view body = text.substr(1);
    std::size_t start = 0;
    for (;;) {
      std::size_t end = start;
      while (end < body.size() && !is_separator(body[end], special)) ++end;
      std::string_view segment = body.substr(start, end - start);
      bool last = end >= body.size();
      if (double_dot(segment)) {
        // ".." at the root has nothing to remove, so "/../x" gives "/x".
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(segment)) {
        // A dot segment at the end keeps the trailing slash, so "/a/." gives "/a/"; in the middle
        // it is dropped.
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encoded(segment, EncodeSet::Path));
      }
      if (last) break;
      start = end + 1;
    }
  }
  std::string out;
  for (const std::string& segment : segments) {
    out += '/';
    out += segment;
  }
  return out;
}

// The user information, host and port of `authority` into `url`.
Status parse_authority(std::string_view authority, Url& url) {
  const bool special = url.special();
  std::string_view host_port = authority;
  // The last '@' splits off the user information, so in "a@b@h" the first '@' stays in the user
  // name, escaped, and the host is "h".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    // The first colon starts the password; later colons stay in it, escaped.
    std::size_t colon = userinfo.find(':');
    url.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      url.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    // An '@' with nothing after it fails, whatever the scheme.
    if (host_port.empty()) return url_error(kEmptyHost);
  }
  std::string_view host_text = host_port;
  std::optional<std::string_view> port_text;
  bool in_brackets = false;
  // Colons between brackets belong to an IPv6 address, so only a colon outside them starts the
  // port.
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    else if (host_port[i] == ']') in_brackets = false;
    else if (host_port[i] == ':' && !in_brackets) {
      host_text = host_port.substr(0, i);
      port_text = host_port.substr(i + 1);
      break;
    }
  }
  if (host_text.empty() && (special || port_text)) return url_error(kEmptyHost);
  auto host = parse_host(host_text, special);
  if (!host) return std::unexpected(std::move(host.error()));
  url.host_kind = host->kind;
  url.host = std::move(host->text);
  // "host:" with nothing after the colon keeps no port.
  if (port_text && !port_text->empty()) {
    const auto port = text::parse_decimal(*port_text, {.max = 65535});
    if (!port) return url_error(kBadPort);
    if (default_port(url.scheme) != *port) url.port = static_cast<std::uint16_t>(*port);
  }
  return {};
}

// Removes leading and trailing C0 controls and spaces, and every tab and
// newline, as the standard does before reading.
std::string clean_input(std::string_view input) {
  // Bytes up to 0x20 are trimmed at both ends, covering the controls and space; inside, only tabs,
  // newlines and carriage returns are removed, so an inner space stays.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

}  // namespace

// These schemes take backslashes as separators, map their hosts as domains, read an empty path as
// "/" and encode the apostrophe in queries.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// file is special yet has no default port, so its port_or_default() is empty.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

RADU_FALSE_RESTRICT_WARNING_OFF
std::string Url::host_port() const {
  // The port is added only when stored, that is when it differs from the scheme's default.
  std::string out = host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}
RADU_FALSE_RESTRICT_WARNING_ON

std::string Url::target() const {
  // The request target: the path with any query, never the fragment; an empty query still gives a
  // trailing "?".
  std::string out = path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_host()) {
    out += "//";
    // User information appears only when something is in it; an empty user name with a password
    // gives ":pw@".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += host_port();
  } else if (path.starts_with("//")) {
    // Without a host, a path starting with "//" would read back as an authority; the "/." in front
    // is a dot segment parse_path drops, so path "//x" serializes as "foo:/.//x" and reparses to
    // the same path.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string authority(const Url& url) {
  const auto port = url.port_or_default();
  return url.host + ":" + std::to_string(port ? *port : 0);
}

RADU_FALSE_RESTRICT_WARNING_OFF
Result<Url> parse_url(std::string_view raw) {
  const std::string input = clean_input(raw);
  std::string_view in = input;
  Url url;

  // Scheme.
  if (in.empty() || !is_alpha(static_cast<unsigned char>(in[0]))) return url_error(kRelative);
  std::size_t colon = 1;
  while (colon < in.size() && in[colon] != ':') {
    auto c = static_cast<unsigned char>(in[colon]);
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return url_error(kRelative);
    ++colon;
  }
  if (colon >= in.size()) return url_error(kRelative);
  // Lower-cased, so "HTTP:" is special too.
  for (char c : in.substr(0, colon)) url.scheme += ascii_lower(c);
  std::string_view rest = in.substr(colon + 1);
  const bool special = url.special();

  // The fragment and the query are cut off first; neither holds a separator
  // of what comes before them.
  std::size_t hash = rest.find('#');
  // The fragment is cut at the first '#' and the query at the first '?' before it, so a '?' after
  // the '#' stays in the fragment.
  if (hash != std::string_view::npos) {
    url.fragment = encoded(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query =
        encoded(rest.substr(question + 1), special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  // The index of the first separator in text, or its size when there is none.
  auto authority_end = [&](std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !is_separator(text[i], special)) ++i;
    return i;
  };

  if (url.scheme == "file") {
    url.host_kind = HostKind::Empty;
    if (rest.size() >= 2 && is_separator(rest[0], true) && is_separator(rest[1], true)) {
      rest.remove_prefix(2);
      std::size_t end = authority_end(rest);
      std::string_view host_text = rest.substr(0, end);
      if (!host_text.empty()) {
        auto host = parse_host(host_text, true);
        if (!host) return std::unexpected(std::move(host.error()));
        if (host->text != "localhost") {
          url.host_kind = host->kind;
          url.host = std::move(host->text);
        }
      }
      rest.remove_prefix(end);
    }
    // A path that does not start with a separator gets one: "file:a/b" gives "/a/b".
    if (!rest.empty() && !is_separator(rest[0], true)) {
      url.path = parse_path("/" + std::string(rest), true);
    } else {
      url.path = parse_path(rest, true);
    }
  } else if (special) {
    while (!rest.empty() && is_separator(rest[0], true)) rest.remove_prefix(1);
    std::size_t end = authority_end(rest);
    if (auto ok = parse_authority(rest.substr(0, end), url); !ok)
      return std::unexpected(std::move(ok.error()));
    url.path = parse_path(rest.substr(end), true);
  } else if (rest.starts_with("//")) {
    // Other schemes have an authority only after exactly "//"; a single "/" starts a path with no
    // host.
    rest.remove_prefix(2);
    std::size_t end = authority_end(rest);
    if (auto ok = parse_authority(rest.substr(0, end), url); !ok)
      return std::unexpected(std::move(ok.error()));
    url.path = parse_path(rest.substr(end), false);
  } else if (rest.starts_with("/")) {
    url.path = parse_path(rest, false);
  } else {
    // An opaque path ("mailto:x"): kept as written, controls encoded.
    url.path = encoded(rest, EncodeSet::C0);
  }
  return url;
}
RADU_FALSE_RESTRICT_WARNING_ON

}  // namespace radu::net
