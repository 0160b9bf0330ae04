// The resident daemon: its start-up (bind or adopt the listening socket,
// child-subreaper role, hand-off descriptors), the loop that waits on new
// connections, re-exec hand-backs, two signal streams, three interval timers
// and SIGINT, the periodic task sweep (lifetime expiry), and child reaping.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "cli/layout.hpp"
#include "rt/reaper.hpp"

namespace radu::daemon {

inline constexpr std::chrono::seconds kSweepPeriod{1};
inline constexpr std::chrono::seconds kLoginPeriod{60};
inline constexpr std::chrono::seconds kSparePeriod{3600};
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// The `serve` command: prepares the home and runs the daemon to its end.
// `argv` is the process's argument list, kept for a re-exec.
Status serve_command(const cli::Layout& layout, const std::vector<std::string>& argv);

// Collects every exited child without blocking; failures are logged.
void reap_children(rt::Reaper& reaper);

// One pass of the lifetime sweep over the tasks directory: writes a stop
// record (expired) for every running task past its lifetime. Returns the
// error that ended the pass early, if any (logged by the caller).
Status sweep_lifetimes(const std::string& tasks_dir);

}  // namespace radu::daemon
