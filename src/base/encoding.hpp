// Standard Base64 with padding and SHA-256 (lower-case hex), both from OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace radu::encoding {

std::string base64(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace radu::encoding
