// The record a parsed command line fills (`Cli`: the global options and one
// command). Each command carries the record of the module that runs it: the
// task and sync requests of the daemon protocol, the options of `agent serve`
// and `agent connect`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/serve_options.hpp"
#include "agent/tunnel/config.hpp"
#include "wire/records.hpp"

namespace radu::cli {

// `agent connect`: where its configuration comes from (a file, a variable, or
// the flags alone; the parser refuses both of the first two together) and the
// flags themselves.
struct AgentConnect {
  std::optional<std::string> config;
  std::optional<std::string> config_env;
  agent::tunnel::ConnectFlags flags;
  bool operator==(const AgentConnect&) const = default;
};

using AgentCommand = std::variant<agent::ServeOptions, AgentConnect>;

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
  wire::Task task;
  bool operator==(const TaskCmd&) const = default;
};
struct Sync {
  wire::Direction direction = wire::Direction::Down;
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
