// UTF-8 helpers: validation, lossy conversion (invalid sequences become
// U+FFFD), counting and cutting by characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace radu::utf8 {

// The sequence at the start of non-empty `bytes`: `length` (1 to 4) when it
// is well-formed; otherwise `length` is 0, `invalid` is the length of its
// maximal invalid prefix (at least 1), and `truncated` tells that the bytes
// end inside a sequence that was well-formed so far.
struct Sequence {
  std::size_t length = 0;
  std::size_t invalid = 0;
  bool truncated = false;
};
Sequence decode_sequence(std::string_view bytes);

bool valid(std::string_view bytes);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy(std::string_view bytes);
// Number of characters of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first `n` characters of valid UTF-8 text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);
// The longest prefix of valid UTF-8 text that is at most `max_bytes` long and
// ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t max_bytes);
// Whether `c` has the Unicode White_Space property.
bool is_white_space(char32_t c);
// Whether any well-formed character of `bytes` has the White_Space property
// (invalid sequences are skipped).
bool has_white_space(std::string_view bytes);
// Valid UTF-8 text without the characters of the Unicode White_Space
// property at its start and end.
std::string_view trim_white_space(std::string_view text);

}  // namespace radu::utf8
