// The client commands: each turns its options into one request line, sends
// it over the daemon's socket, waits for one answer line and prints it.
#pragma once

#include <chrono>

#include "base/error.hpp"
#include "cli/layout.hpp"
#include "cli/records.hpp"

namespace radu::app {

inline constexpr std::chrono::seconds kTaskAnswerDeadline{75};
inline constexpr std::chrono::seconds kReexecAnswerDeadline{90};

// `task start|status|log|signal|list`.
Status run_task_client(const cli::Layout& layout, cli::Task task);
// `reexec`.
Status run_reexec_client(const cli::Layout& layout);

// The frame `task start` sends, after reading the variables named by
// --command-env and --ship-token-env (each removed once read), resolving
// the working directory and checking the shipping options.
Result<std::string> prepare_start_frame(cli::task::Start start);

}  // namespace radu::app
