#include "agent/policy.hpp"

#include <stdlib.h>

namespace radu::agent {

Result<std::string> check_permission_mode(const std::optional<std::string>& mode,
                                          bool allow_bypass) {
  if (!mode) return std::string("default");
  if (*mode == "default" || *mode == "acceptEdits" || *mode == "plan") return *mode;
  if (*mode == "bypassPermissions") {
    if (!allow_bypass)
      return fail(
          "this machine does not allow bypassPermissions (started with --allow-bypass false)");
    return *mode;
  }
  return fail("permission_mode must be default, acceptEdits, plan or bypassPermissions, got " +
              *mode);
}

bool dir_contains(std::string_view dir, std::string_view path) {
  if (!path.starts_with(dir)) return false;
  if (path.size() == dir.size()) return true;
  // The prefix must end at a component boundary ("/" itself ends with one).
  return dir.ends_with('/') || path[dir.size()] == '/';
}

Result<std::string> check_cwd(const std::vector<std::string>& dirs, std::string_view cwd) {
  if (cwd.empty() || cwd.front() != '/') return fail("cwd must be an absolute path");
  // A NUL byte cannot be part of a path; the OS would read a shorter one.
  if (cwd.find('\0') != std::string_view::npos) return fail("cwd does not exist");
  std::string given(cwd);
  char* resolved = ::realpath(given.c_str(), nullptr);
  if (resolved == nullptr) return fail("cwd does not exist");
  std::string canonical(resolved);
  ::free(resolved);
  for (const std::string& dir : dirs)
    if (dir_contains(dir, canonical)) return canonical;
  return fail("cwd is outside the registered directories");
}

}  // namespace radu::agent
