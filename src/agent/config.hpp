// The checked agent options shared by `agent serve` and `agent connect`:
// registered directories and their agent bindings, the ACP adapter and the
// program that runs it, the optional ledger root and MCP command, and the
// fixed limits of the session manager. Built once at start-up by
// build_agent_config; read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace radu::agent {

// One registered directory as the user gave it: a path text and, for
// `agent connect`'s "path=agent" entries, the name of a platform agent.
struct DirEntry {
  std::string path;
  std::optional<std::string> agent;
};

// A registered directory bound to a named platform agent.
struct Binding {
  std::string dir;  // canonical, the same text as in AgentConfig::dirs
  std::string agent;

  friend bool operator==(const Binding&, const Binding&) = default;
};

// The command line of the product's own CLI, run as the MCP server of bound
// directories.
struct CliCommand {
  std::string program;
  std::vector<std::string> args;
};

struct AgentConfig {
  std::vector<std::string> dirs;  // canonical, in the order given, duplicates kept; never empty
  std::vector<Binding> bindings;  // in the order given
  std::string adapter;            // canonical path of the adapter's entry file
  std::string adapter_runtime;    // absolute path of the program that runs it
  std::optional<CliCommand> tandor_cli;
  std::optional<std::string> tandor_env;
  // The ledger lives in its "sessions" subdirectory; absent: no ledger. An
  // empty text means the process's working directory.
  std::optional<std::string> ledger_root;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(1800);
  std::chrono::steady_clock::duration ended_retention = std::chrono::seconds(600);
  std::uint64_t retained_events = 10000;
  std::uint64_t max_live = 16;
  std::uint64_t max_total = 64;
  bool allow_bypass = false;
};

// Checks the options in order and stops at the first failure: at least one
// directory, every directory canonical, the adapter canonical, the runtime
// an executable file (an absolute path as given, or a bare name searched in
// the absolute entries of the process's PATH). The optional fields are left
// absent and allow_bypass false: the caller fills them.
Result<AgentConfig> build_agent_config(const std::vector<DirEntry>& dirs, std::string_view adapter,
                                       std::string_view adapter_runtime);

// The runtime step alone, with the PATH value passed in (nullopt: PATH unset).
Result<std::string> resolve_adapter_runtime(std::string_view value,
                                            const std::optional<std::string>& path_env);

// The ledger root of `agent connect`: the credential file's path without its
// last component, as the user wrote it; "" for a bare file name (the working
// directory); nullopt when the path is empty or is the root itself.
std::optional<std::string> credential_ledger_root(std::string_view credential_file);

}  // namespace radu::agent
