// The commands that `run` hands on: `version`, `info`, the layout-bound ones
// (`serve`, `serve-radu`, the task clients, `sync`, `reexec`), each on one
// asynchronous runtime, and the agent commands.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/records.hpp"

namespace radu::app {

// Carries out a parsed command to its end; `args` is the process's argument
// list (the daemon keeps it for a re-exec).
Status run_command(const cli::Cli& command_line, const std::vector<std::string>& args);

}  // namespace radu::app
