// The lifetime sweep: the daemon's periodic pass over the tasks directory
// that asks every running task past its lifetime to stop.
#pragma once

#include <string>

#include "base/error.hpp"
#include "task/timing.hpp"

namespace radu::task {

// One pass: writes a stop record (expired, with the default grace) for every
// running task whose lifetime has passed by the timing's clock. Returns the
// error that ended the pass early, if any (logged by the caller).
Status sweep_lifetimes(const std::string& tasks_dir, const Timing& timing);

}  // namespace radu::task
