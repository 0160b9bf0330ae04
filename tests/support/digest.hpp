// Digests as the tests compare them: lower-case hex text, the form chunk
// names and plan digests take.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace radu::test_support {

// Two lower-case hex digits a byte.
std::string hex(std::span<const unsigned char> bytes);

// The SHA-256 of `bytes` in lower-case hex (64 digits).
std::string sha256_hex(std::string_view bytes);

}  // namespace radu::test_support
