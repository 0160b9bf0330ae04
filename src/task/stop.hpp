// The daemon's fallback for a stop whose supervisor child is gone. Only the
// supervisor acts on <id>.stop; when it was killed, its task would run for
// ever. enforce_stop signals such a task's process group itself: SIGTERM at
// once, SIGKILL once the grace has passed since the stop record was written.
// It keeps no state, so the sweep can call it every tick and it survives a
// re-exec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "task/records.hpp"
#include "task/timing.hpp"

namespace radu::task {

// The parent pid (the fourth field) of a /proc/<pid>/stat text. The command
// name may hold spaces and parentheses: fields are read after the last ')'.
Result<std::int32_t> parse_parent_pid(std::string_view stat_text);

// Whether `pid` runs as the supervisor child of task `id`: its command line is
// `<program> __worker <tasks dir> <id> …`. Any read failure answers false.
bool is_supervisor_of(std::int32_t pid, std::string_view id);

// Whether the parent of the task's group leader is its live supervisor. When
// the supervisor dies the leader is handed to a subreaper or to init, whose
// command line is not the supervisor's. False when the leader cannot be read.
bool supervisor_alive(const Metadata& meta, std::string_view id);

// Signals the group of task `id` when it has a stop record, no exit fact, a
// leader that matches its metadata and no live supervisor: SIGTERM, and
// SIGKILL once the timing's clock reaches the stop record's modification time
// plus its grace (the timing's default grace when the record cannot be read).
// Does nothing otherwise. Fails only when a signal cannot be sent.
Status enforce_stop(const std::string& tasks_dir, const std::string& id, const Timing& timing);

}  // namespace radu::task
