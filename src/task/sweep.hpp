// The lifetime sweep: the daemon's periodic pass over the tasks directory
// that asks every running task past its lifetime to stop, and carries out
// the stops that no supervisor child is left to carry out.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "task/timing.hpp"

namespace radu::task {

// One pass: writes a stop record (expired, with the default grace) for every
// running task whose lifetime has passed by the timing's clock, and enforces
// the stop of every stopped task whose supervisor child is gone
// (task/stop.hpp). A failure of one task does not end the pass; the first is
// returned at its end, or the listing's failure at once (logged by the
// caller).
Status sweep_lifetimes(const std::string& tasks_dir, const Timing& timing);
// The same pass over tasks the caller has listed already.
Status sweep_lifetimes(const std::string& tasks_dir, const std::vector<std::string>& ids,
                       const Timing& timing);

}  // namespace radu::task
