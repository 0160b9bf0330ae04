// SHA-256 digests and a comparison whose time does not depend on where two
// byte strings first differ (for secrets such as bearer tokens).
#pragma once

#include <array>
#include <string_view>

namespace radu::digest {

using Sha256 = std::array<unsigned char, 32>;

Sha256 sha256(std::string_view bytes);

// Equal sizes and equal bytes; the time taken depends on the sizes only.
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace radu::digest
