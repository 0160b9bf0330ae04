/*
 * Validates, repairs, counts, cuts and trims UTF-8 byte strings. decode_sequence is the single
 * decoder. valid, lossy, trim_white_space and has_white_space step through their input by the
 * length it reports, and lossy and has_white_space skip its invalid count on bad bytes.
 * count_chars, first_chars and cut_at_boundary do not decode: they only tell lead bytes from
 * continuation bytes (10xxxxxx), so they depend on the text being valid already.
 */
#include "base/utf8.hpp"

namespace radu::utf8 {
// Reads s[0] unchecked, so s must be non-empty. The lead byte picks the length and may narrow the
// range of the second byte only: after E0 it must be A0..BF (no overlong 3-byte forms), after ED
// 80..9F (no surrogates), after F0 90..BF (no overlong 4-byte forms), and after F4 80..8F (nothing
// above U+10FFFF).
Sequence decode_sequence(std::string_view s) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, 0, false};
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte in lead position, C0, C1 or F5..FF is an invalid prefix of one byte.
    return {0, 1, false};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // The input ends inside the sequence, so the k bytes seen form the invalid prefix: E2 82 at
    // the end gives {0, 2, true}.
    if (k >= s.size()) return {0, k, true};
    unsigned char d = b(k);
    // The invalid prefix stops before the bad byte, so that byte starts the next sequence: E2 41
    // gives invalid 1, and 41 is then read as 'A'.
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return {0, k, false};
  }
  return {len, 0, false};
}

bool valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = decode_sequence(bytes.substr(i)).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Sequence seq = decode_sequence(bytes.substr(i));
    if (seq.length == 0) {
      // Appends U+FFFD. invalid is at least 1 here, so i always advances.
      out += "\xEF\xBF\xBD";
      i += seq.invalid;
    } else {
      out.append(bytes.substr(i, seq.length));
      i += seq.length;
    }
  }
  return out;
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Counts each byte that is not a continuation byte, which is one per character in valid text.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Returns at the lead byte of character n+1, so the prefix holds exactly n characters; n ==
      // 0 gives an empty view.
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[max_bytes] exists because text is longer than max_bytes. Backing up over continuation
  // bytes drops the character that would straddle the cut: for "aé" (61 C3 A9) with max_bytes 2,
  // text[2] is A9, end becomes 1, and the result is "a".
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {

// The code point of the well-formed sequence of `length` bytes at `p`.
char32_t code_point(const char* p, std::size_t length) {
  const auto b = [&](std::size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(p[k]));
  };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = decode_sequence(text).length;
    // Stops at the first invalid sequence, so ill-formed bytes at the start are never trimmed.
    if (length == 0 || !is_white_space(code_point(text.data(), length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = text.size() - start;
    if (decode_sequence(text.substr(start)).length != length ||
        !is_white_space(code_point(text.data() + start, length))) {
      break;
    }
    text.remove_suffix(length);
  }
  return text;
}

bool has_white_space(std::string_view bytes) {
  while (!bytes.empty()) {
    const Sequence seq = decode_sequence(bytes);
    if (seq.length == 0) {
      // The invalid prefix is at least 1 byte, so the scan always moves past bad bytes.
      bytes.remove_prefix(seq.invalid);
      continue;
    }
    if (is_white_space(code_point(bytes.data(), seq.length))) return true;
    bytes.remove_prefix(seq.length);
  }
  return false;
}

}  // namespace radu::utf8
