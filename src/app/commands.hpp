// The commands that `run` hands on: the layout-bound ones (`serve`,
// `serve-radu`, the task clients, `sync`, `reexec`), each on one
// asynchronous runtime, and the agent commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/layout.hpp"
#include "cli/records.hpp"

namespace radu::app {

// Carries out a layout-bound command to its end; `args` is the process's
// argument list (the daemon keeps it for a re-exec).
Status run_layout_command(const cli::Layout& layout, const cli::Command& command,
                          const std::vector<std::string>& args);
// `agent serve` and `agent connect`.
Status run_agent_command(const cli::AgentCommand& command, const std::optional<std::string>& state_dir);

}  // namespace radu::app
