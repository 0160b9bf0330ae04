// The records that a parsed command line fills and that the daemon socket
// protocol carries: the task request (`Task`), the sync request, `StderrMode`
// and `Direction`, and the whole parsed command line (`Cli`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace radu::cli {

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

// `agent serve` options.
struct AgentServe {
  std::string listen;
  std::string token_file;
  std::vector<std::string> dirs;
  std::string adapter;
  std::string adapter_runtime;
  bool allow_bypass = false;
  bool operator==(const AgentServe&) const = default;
};

// `agent connect` options; every field may be left empty by the parser.
struct AgentConnect {
  std::optional<std::string> config;
  std::optional<std::string> config_env;
  std::optional<std::string> socket_url;
  std::optional<std::string> credential_file;
  std::vector<std::string> dirs;
  std::optional<std::string> tandor_cli;
  std::vector<std::string> tandor_cli_args;
  std::optional<std::string> tandor_env;
  std::optional<std::string> adapter;
  std::optional<std::string> adapter_runtime;
  std::optional<bool> allow_bypass;
  std::optional<std::string> status_file;
  bool operator==(const AgentConnect&) const = default;
};

using AgentCommand = std::variant<AgentServe, AgentConnect>;

namespace command {
struct Version {
  bool json = false;
  bool operator==(const Version&) const = default;
};
struct Info {
  bool json = false;
  bool operator==(const Info&) const = default;
};
struct Serve {
  bool operator==(const Serve&) const = default;
};
struct ServeRadu {
  std::uint16_t port = 0;
  std::optional<std::string> access_token_env;
  bool operator==(const ServeRadu&) const = default;
};
struct TaskCmd {
  Task task;
  bool operator==(const TaskCmd&) const = default;
};
struct Sync {
  Direction direction = Direction::Down;
  std::string plan;
  bool operator==(const Sync&) const = default;
};
struct Reexec {
  bool operator==(const Reexec&) const = default;
};
struct Agent {
  AgentCommand agent;
  bool operator==(const Agent&) const = default;
};
}  // namespace command

using Command = std::variant<command::Version, command::Info, command::Serve, command::ServeRadu,
                             command::TaskCmd, command::Sync, command::Reexec, command::Agent>;

// The parsed command line: the global options and one subcommand.
struct Cli {
  std::optional<std::string> state_dir;
  std::optional<std::string> socket;
  Command command;
};

}  // namespace radu::cli
