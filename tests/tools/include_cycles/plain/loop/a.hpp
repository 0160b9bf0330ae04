// Includes b, whose source includes this header.
#pragma once

#include "loop/b.hpp"

namespace demo {

inline int a() { return b() + 1; }

}  // namespace demo
