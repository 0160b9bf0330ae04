// The arguments of `agent connect`: taken from the command-line flags or, all
// at once, from a connect.json file (named by `--config`, or found in the
// home directory by `--config-env`), and turned into the dial loop's input.
// Also the checks that only `agent connect` makes on its two
// security-relevant arguments: a wss:// platform URL and a private, regular
// credential file of the running user.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/config.hpp"
#include "base/error.hpp"

namespace radu::agent::tunnel {

// Where the arguments come from: the flags alone, the file given to
// `--config`, or the environment given to `--config-env`.
struct ConfigSource {
  enum class Kind { Flags, File, Environment };
  Kind kind = Kind::Flags;
  std::string value;  // File: the path as given; Environment: the name

  static ConfigSource flags() { return {}; }
  static ConfigSource file(std::string path) { return {Kind::File, std::move(path)}; }
  static ConfigSource environment(std::string name) { return {Kind::Environment, std::move(name)}; }
};

// The ten connect flags as parsed, without defaults.
struct ConnectFlags {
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
  bool operator==(const ConnectFlags&) const = default;
};

// The arguments of `agent connect`; the same twelve fields, in this order,
// are the keys of connect.json.
struct ConnectConfig {
  std::string socket_url;
  std::string credential_file;
  std::vector<std::string> dirs;  // "<path>" or "<path>=<agent>"
  std::optional<std::string> tandor_cli;
  std::vector<std::string> tandor_cli_args;
  std::optional<std::string> tandor_env;
  std::string adapter;
  std::string adapter_runtime = "node";
  bool allow_bypass = false;
  std::optional<std::string> status_file;
  std::map<std::string, std::string> env;  // set into the process at start
  std::optional<std::string> log_file;     // receives standard output and error

  bool operator==(const ConnectConfig&) const = default;
};

// The environment's connect.json does not exist: `path` is the file looked for.
struct NotConnected {
  std::string path;
};

using LoadOutcome = std::variant<NotConnected, ConnectConfig>;

struct LoadOptions {
  // How long a connect file that is a FIFO, pipe or device may take to
  // deliver its whole content.
  std::chrono::milliseconds pipe_wait = std::chrono::seconds(5);
};

// "node"
std::string_view default_adapter_runtime();

// Reads the arguments from `source` (with `flags` for the flag form), `home`
// being the value of HOME (nullopt when unset). Reads at most one file and
// changes nothing. Errors are the texts the command prints.
Result<LoadOutcome> load_connect_config(const ConfigSource& source, const ConnectFlags& flags,
                                        const std::optional<std::string>& home,
                                        const LoadOptions& options = {});

// Reads connect.json text alone (no "reading <path>" context): the
// reader's own errors under "connect.json is not a valid connect
// configuration"; an empty `dirs` is accepted here.
Result<ConnectConfig> parse_connect_config(std::string_view text);

// The checked URL, unchanged, and the credential read from its file,
// trimmed of white space.
struct CheckedConnect {
  std::string url;
  std::string credential;
};

// Accepts a URL that begins with "wss://" in any letter case followed by at
// least one byte that is not "/", and a credential file that is a regular
// file (its last component not a symbolic link) owned by the effective user
// with no group or other permission bits, holding non-empty UTF-8 text.
// Blocking file work: run it off the scheduler thread.
Result<CheckedConnect> check_connect_flags(std::string_view socket_url,
                                           const std::string& credential_file);

// One `dirs` entry split at its first "=": a non-empty path before it and a
// non-empty agent name without "/" after it bind the path to that agent;
// anything else is a plain path. Never fails.
DirEntry split_dir_binding(std::string_view entry);

// The dial loop's input.
struct TunnelArgs {
  std::string socket_url;
  std::string credential_file;
  std::vector<DirEntry> dirs;
  std::string adapter;
  std::string adapter_runtime;
  std::optional<CliCommand> command;  // tandor_cli with tandor_cli_args
  std::optional<std::string> tandor_env;
  std::optional<std::string> status_file;
  bool allow_bypass = false;
};

// Splits every `dirs` entry, joins tandor_cli and its arguments (dropped
// when there is no tandor_cli) and copies the rest; `env` and `log_file`
// stay behind (the process applies them before).
TunnelArgs tunnel_args(const ConnectConfig& config);

}  // namespace radu::agent::tunnel
