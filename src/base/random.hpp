// Random bytes from the kernel's generator (getrandom(2)): for identifiers
// that must not repeat or be guessed. No descriptor is opened, so a process
// out of descriptors still gets them.
#pragma once

#include <span>

#include "base/error.hpp"

namespace radu::random {

// Fills `out` whole, repeating interrupted and short reads. The error is the
// os error alone.
Status fill(std::span<unsigned char> out);

}  // namespace radu::random
