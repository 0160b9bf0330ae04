// The checks a new session's requested values pass before it is created: the
// permission mode against the machine's bypass switch, and the working
// directory against the registered directories. Each returns the checked
// value or the refusal's text; the creation turns a refusal into an
// invalid-request answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace radu::agent {

// "default", "acceptEdits" and "plan" as they are (case-sensitive), an absent
// mode as "default", "bypassPermissions" only when `allow_bypass`.
Result<std::string> check_permission_mode(const std::optional<std::string>& mode,
                                          bool allow_bypass);

// The canonical form of an absolute, existing `cwd` that lies in one of the
// registered (canonical) directories.
Result<std::string> check_cwd(const std::vector<std::string>& dirs, std::string_view cwd);

// Whether canonical `path` is `dir` or lies beneath it, compared component by
// component: /w/a contains /w/a and /w/a/b, not /w/ab.
bool dir_contains(std::string_view dir, std::string_view path);

}  // namespace radu::agent
