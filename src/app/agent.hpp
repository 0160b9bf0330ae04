// The two agent commands: `agent serve` (the session API on a loopback HTTP
// port) and `agent connect` (the session API through the platform tunnel).
#pragma once

#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/records.hpp"

namespace radu::app {

// Runs `agent serve` on a runtime of its own; returns only with a start-up or
// serving error. `state_dir` is the global `--state-dir`, when given.
Status run_agent_serve(const agent::ServeOptions& options,
                       const std::optional<std::string>& state_dir);

// Runs `agent connect` to its end.
Status run_agent_connect(const cli::AgentConnect& options);

}  // namespace radu::app
