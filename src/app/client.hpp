// The client commands: each turns its options into one request line, sends
// it over the daemon's socket, waits for one answer line and prints it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/error.hpp"
#include "wire/layout.hpp"
#include "cli/records.hpp"

namespace radu::app {

inline constexpr std::chrono::seconds kTaskAnswerDeadline{75};
inline constexpr std::chrono::seconds kReexecAnswerDeadline{90};

// `task start|status|log|signal|list`.
Status run_task_client(const wire::Layout& layout, wire::Task task);
// `reexec`.
Status run_reexec_client(const wire::Layout& layout);
// `sync`: reads the plan, sends the round and prints the answer as it came.
// Every failure, and an answer holding an "error" text, ends with status 2.
Status run_sync_client(const wire::Layout& layout, const cli::command::Sync& command);

// How long `sync` waits for the answer: the round's deadline plus 60 s.
std::chrono::seconds sync_answer_deadline(std::optional<std::uint64_t> round_timeout_secs);

// The frame `task start` sends, after reading the variables named by
// --command-env and --ship-token-env (each removed once read), resolving
// the working directory and checking the shipping options.
Result<std::string> prepare_start_frame(wire::task::Start start);

}  // namespace radu::app
