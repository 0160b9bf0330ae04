// An overload set of lambdas for std::visit, so that a visit over a variant
// fails to compile until every alternative is handled.
#pragma once

namespace radu {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace radu
