// The descriptor helpers under their former rt names, for the few files that
// still spell them so; they live in base/fd.hpp.
#pragma once

#include "base/fd.hpp"

namespace radu::rt {

using radu::make_pipe;
using radu::Pipe;
using radu::set_cloexec;
using radu::set_nonblocking;
using radu::UniqueFd;

}  // namespace radu::rt
