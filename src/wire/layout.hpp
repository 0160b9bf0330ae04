// The machine home: resolving it and the effective user into a Layout,
// creating its directories for the daemon, looking up the user's home
// directory, and the capability words that `info` reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace radu::wire {

struct Layout {
  std::string home;       // the machine home
  std::string user;       // the effective user's name
  std::string socket;     // the daemon's socket
  std::string tasks_dir;  // the tasks directory
};

// The five directories of a machine home, in creation order.
inline constexpr std::string_view kLayoutDirs[] = {"bin", "run", "tasks", "logs", "state"};
inline constexpr std::string_view kSocketName = "run/tandor-radu.sock";
inline constexpr std::string_view kRingConfigName = "state/ring.json";

// Ordinary resolution (every command but serve-radu): TANDOR_HOME, else a
// usable /tandor, else $HOME/.tandor; --socket and --state-dir override.
Result<Layout> resolve_layout(const std::optional<std::string>& state_dir,
                              const std::optional<std::string>& socket);
// Strict resolution (serve-radu, inside the sandbox): an absolute, existing,
// writable home with all five directories; the overrides are not used.
Result<Layout> resolve_strict_layout();

Result<std::string> effective_user_name();
Result<std::string> effective_user_home();
// Creates bin, run, tasks, logs and state under `home` (with missing ancestors).
Status create_layout_dirs(const std::string& home);

const std::vector<std::string>& capability_list();
// The `info` answer.
nlohmann::json info_answer(const Layout& layout);

}  // namespace radu::wire
