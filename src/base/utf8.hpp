// UTF-8 helpers: validation, lossy conversion (invalid sequences become
// U+FFFD), counting and cutting by characters (Unicode scalar values).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace radu::utf8 {

bool valid(std::string_view bytes);
// Replaces each maximal invalid subsequence with U+FFFD.
std::string lossy(std::string_view bytes);
// Number of characters of valid UTF-8 text.
std::size_t count_chars(std::string_view text);
// The first `n` characters of valid UTF-8 text (the whole text when shorter).
std::string_view first_chars(std::string_view text, std::size_t n);

}  // namespace radu::utf8
