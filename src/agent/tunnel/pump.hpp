// The pump of one session on one tunnel connection: start_pump starts it (or
// restarts it, aborting the session's older pump) and keeps it in the link's
// `pumps`.
//
// For now the pump itself is a placeholder that sends nothing: it holds its
// share of the connection's outbound queue until it is aborted. Each start
// is recorded so that the connection's behaviour can be checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/tunnel/connection.hpp"
#include "rt/task_handle.hpp"

namespace radu::agent::tunnel {

// Starts the pump of `session_id` after `cursor` (from the oldest retained
// event when absent) on the scheduler's executor `link` was made on, stores
// it in `link.pumps` and aborts the session's older pump there.
void start_pump(TunnelLink& link, const std::string& session_id,
                std::optional<std::uint64_t> cursor);

// One start_pump call as recorded, with the task it started.
struct PumpStart {
  std::string session;
  std::optional<std::uint64_t> cursor;
  rt::TaskHandle task;
};
// Every start since the last clear, in call order (any thread).
std::vector<PumpStart> recorded_pump_starts();
void clear_recorded_pump_starts();

}  // namespace radu::agent::tunnel
