/*
 * Turns the options the user gave into a checked AgentConfig and stops at the first failing
 * option, with a message that names it. Directories and the adapter entry file go through
 * realpath, so each stored path is absolute with its links resolved. The runtime is kept as
 * written when it is absolute, or else found by walking PATH's absolute entries in order.
 * credential_ledger_root works on the text alone and never touches the file system.
 */
#include "agent/config.hpp"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>

namespace radu::agent {
namespace {

// The canonical absolute path of an existing file, or the OS error text.
Result<std::string> canonical(const std::string& path) {
  // Passing nullptr makes realpath allocate the result, which is copied into a string and freed
  // before returning.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return fail_errno();
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// A regular file (links followed) with at least one execute bit.
bool executable_file(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to an executable counts; any stat failure reads as not
  // executable.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> resolve_adapter_runtime(std::string_view value,
                                            const std::optional<std::string>& path_env) {
  std::string given(value);
  if (given.empty()) return fail("--adapter-runtime is empty");
  // A slash anywhere marks a path, which must then be absolute: "bin/node" is refused rather than
  // looked up in PATH.
  if (given.find('/') != std::string::npos) {
    if (given.front() != '/')
      return fail("--adapter-runtime must be a bare command name or an absolute path, got " +
                  given);
    if (!executable_file(given))
      return fail("--adapter-runtime " + given + " is not an executable file");
    return given;  // kept as given: a link stays the link's path
  }
  if (path_env) {
    std::string_view rest = *path_env;
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // Empty and relative entries would search the working directory.
      if (!entry.empty() && entry.front() == '/') {
        std::string candidate(entry);
        // Example: entry "/opt/x/" and name "node" give "/opt/x/node", and entry "/usr/bin" gives
        // "/usr/bin/node".
        if (candidate.back() != '/') candidate += '/';
        candidate += given;
        if (executable_file(candidate)) return candidate;
      }
      // The last entry has no colon after it, so substr took the whole rest and the loop ends. For
      // PATH "/usr/bin::bin", only "/usr/bin" is tried.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return fail("--adapter-runtime " + given + " was not found in any absolute PATH entry");
}

Result<AgentConfig> build_agent_config(const std::vector<DirEntry>& dirs, std::string_view adapter,
                                       std::string_view adapter_runtime) {
  if (dirs.empty()) return fail("at least one --dir is required");
  AgentConfig config;
  for (const DirEntry& entry : dirs) {
    auto dir = canonical(entry.path);
    if (!dir) return fail("--dir " + entry.path + " is not usable: " + dir.error().render());
    config.dirs.push_back(*dir);
    // The binding keeps the canonical text, so it equals the matching entry of dirs.
    if (entry.agent) config.bindings.push_back(Binding{*dir, *entry.agent});
  }
  std::string adapter_text(adapter);
  auto entry_file = canonical(adapter_text);
  if (!entry_file)
    return fail("--adapter " + adapter_text + " is not usable: " + entry_file.error().render());
  config.adapter = std::move(*entry_file);
  std::optional<std::string> path_env;
  if (const char* p = std::getenv("PATH")) path_env = p;
  config.adapter_runtime = TRY(resolve_adapter_runtime(adapter_runtime, path_env));
  return config;
}

std::optional<std::string> credential_ledger_root(std::string_view credential_file) {
  // Examples: "/home/u/cred.json" gives "/home/u", "cred.json" gives "", "/cred.json" gives "/",
  // "a//b" gives "a", and "///" shrinks to "/" and gives nullopt.
  std::string_view p = credential_file;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return std::nullopt;
  std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = p.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

}  // namespace radu::agent
