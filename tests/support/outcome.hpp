// A result as text for table tests: "ok", or the rendered error.
#pragma once

#include <string>

#include "base/error.hpp"

namespace radu::test_support {

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().render();
}

}  // namespace radu::test_support
