// Standard Base64 with padding, from OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace radu::encoding {

std::string base64(std::string_view bytes);

}  // namespace radu::encoding
