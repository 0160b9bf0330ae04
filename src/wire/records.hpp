// The records that the daemon socket protocol carries: the task request
// (`Task`), the sync request, `StderrMode` and `Direction`. The command line
// fills them too (cli/records.hpp), and task, sync and the daemon read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::wire {

// Where a task's standard error goes: joined to its output, or kept apart.
enum class StderrMode { Merge, Separate };
// The direction of one sync round.
enum class Direction { Down, ArchiveUp, ArchiveDown };

std::string_view to_string(StderrMode mode);  // "merge" | "separate"
std::string_view to_string(Direction dir);    // "down" | "archive-up" | "archive-down"
std::optional<StderrMode> parse_stderr_mode(std::string_view text);
std::optional<Direction> parse_direction(std::string_view text);

// The grace period of a stop that names none: `task signal` without
// --grace-ms, and a lifetime that ran out.
inline constexpr std::uint64_t kDefaultGraceMs = 2000;

namespace task {
struct Start {
  std::string id;
  std::optional<std::string> command;
  std::optional<std::string> command_env;  // command line only, never in a frame
  std::optional<std::string> cwd;
  std::uint64_t max_lifetime_secs = 0;
  StderrMode stderr_mode = StderrMode::Merge;
  std::optional<std::string> ring_session;
  std::optional<std::string> ship_url;
  std::optional<std::string> ship_token_env;  // command line only, never in a frame
  std::optional<std::string> ship_token;
  std::optional<std::string> ship_stream;
  std::vector<std::string> ship_file;  // each "name=path"
  bool operator==(const Start&) const = default;
};
struct Status {
  std::vector<std::string> id;
  bool operator==(const Status&) const = default;
};
struct Log {
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t max_bytes = 0;
  bool operator==(const Log&) const = default;
};
struct Signal {
  std::string id;
  std::uint64_t grace_ms = 0;
  bool operator==(const Signal&) const = default;
};
struct List {
  bool operator==(const List&) const = default;
};
}  // namespace task

// The task request, tagged by "op" on the wire.
using Task = std::variant<task::Start, task::Status, task::Log, task::Signal, task::List>;

// One sync round's request under "op" "sync".
struct SyncRequest {
  Direction direction = Direction::Down;
  nlohmann::json plan;  // any JSON value, null included
  std::optional<std::uint64_t> round_timeout_secs;
};

}  // namespace radu::wire
