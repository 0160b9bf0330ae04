/*
 * Reads the State's worker id, or 0 when no worker is set.
 */
#include "loop/worker.hpp"

#include "loop/state.hpp"

namespace demo {

int worker_id(const State& state) { return state.worker ? state.worker->id : 0; }

}  // namespace demo
