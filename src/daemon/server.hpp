// The resident daemon: its start-up (bind or adopt the listening socket,
// child-subreaper role, hand-off descriptors), the loop that waits on new
// connections, re-exec hand-backs, two signal streams, three interval timers
// and SIGINT, the periodic task sweep (daemon/sweep.hpp: lifetime expiry,
// shipping workers, ring deliveries), the login refresh tick, and child
// reaping.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "wire/layout.hpp"
#include "daemon/state.hpp"

namespace radu::daemon {

// The `serve` command: prepares the home and runs the daemon to its end.
// `argv` is the process's argument list, kept for a re-exec; `run_sync_round`
// runs the sync requests.
Status serve_command(const wire::Layout& layout, const std::vector<std::string>& argv,
                     SyncRoundFn run_sync_round);

}  // namespace radu::daemon
