// The process entry: ignores SIGPIPE, runs the command line and turns a
// failure into the error answer on standard output and the exit status.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace radu::app {

// The entry point; returns the process exit status.
int radu_main(int argc, char** argv);
// Everything but the final error print: internal modes, parsing, `version`,
// the agent commands, layout resolution, `info` and the layout-bound commands.
Status run(const std::vector<std::string>& args);

}  // namespace radu::app
