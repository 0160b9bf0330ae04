#include "loop/b.hpp"

#include "loop/a.hpp"

namespace demo {

int b() { return 1; }

}  // namespace demo
