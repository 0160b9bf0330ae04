// The supervisor child: the process that the daemon starts for each task as
// `<exe> __worker <tasks dir> <id> <ring config path>`. It runs the task's
// command as `sh -c <command>` in a process group the command leads, with its
// output in <id>.log, writes <id>.pgid and <id>.meta once the command runs (or
// <id>.launch-error when it cannot start), ends the task when <id>.stop
// appears (SIGTERM to the group, SIGKILL after the grace period), and writes
// <id>.exit with the real end. The daemon and this process meet only through
// those files, so either may be replaced (re-exec) while the other runs.
// Tasks may plant anything in the tasks directory: the files this process
// writes into are opened without following links and must be regular files,
// and the records it reads are read non-blocking and bounded.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "task/timing.hpp"

namespace radu::task {

// Entry of the internal modes: checks the arguments, then runs the supervisor.
Status internal_supervisor_entry(const std::vector<std::string>& args);

// Runs one task to its end (mode "__worker"), looking for the stop record
// every `timing.stop_poll`. The end is written even to a full disk: the write
// is retried every `timing.exit_retry_pause` until there is room. A failure
// that ends the supervisor is also logged on standard error (the daemon's).
Status run_supervisor(const std::string& tasks_dir, const std::string& id, const Timing& timing);

// The name of a signal as the exit record writes it: "TERM", "KILL",
// "RTMIN+3", … ("SIG<n>" for a number the system does not name).
std::string signal_name(int signo);

}  // namespace radu::task
