/*
 * Formats bytes as lower-case hex, high half of each byte first, and applies this to a SHA-256
 * digest.
 */
#include "support/digest.hpp"

#include "base/digest.hpp"

namespace radu::test_support {

std::string hex(std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // For byte 0xAB the high half gives 'a' and the low half gives 'b'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex(digest::sha256(bytes)); }

}  // namespace radu::test_support
