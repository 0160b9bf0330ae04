// The directory access probe that runs before a new session's adapter
// starts. The probe list is the session's working directory followed by the
// local directories of the coding agent's plugin marketplaces (read from
// "$HOME/.claude/plugins/known_marketplaces.json"). Each directory is read on
// a plain thread of its own, all under one deadline (3 s); the first one
// whose read has not returned by then is refused, because a platform privacy
// control is holding it, and the session is refused with a message that
// tells the user how to grant access.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/api_error.hpp"
#include "base/error.hpp"
#include "base/json_read.hpp"

namespace radu::agent {

// "<home>/.claude/plugins/known_marketplaces.json".
std::string marketplace_registry_path(std::string_view home);

// The plugin directories of the registry's parsed top-level object, in
// ascending order of member name: each member whose "/source/source" is the
// string "directory" and whose "installLocation" is a string yields that
// string. Anything else (a non-object value included) yields nothing.
std::vector<std::string> plugin_directories(const json::Value& registry);

// Blocking. Reads and parses the registry under `home` (a FIFO or anything
// else that is not a regular file counts as unreadable) and answers its
// plugin directories; none when `home` is absent or the registry cannot be
// read or parsed, or is not an object. Logs nothing.
std::vector<std::string> read_plugin_directories(const std::optional<std::string>& home);

// Whether two paths are equal component by component: repeated and trailing
// separators do not count ("/a//b/" equals "/a/b"); "." and ".." and links
// are taken as written.
bool same_path(std::string_view a, std::string_view b);

// `cwd` first, then each of `plugin_dirs` that is not the same path as one
// already listed.
std::vector<std::string> probe_list(const std::string& cwd,
                                    const std::vector<std::string>& plugin_dirs);

// The body of one probe thread: opens `dir` for listing and reads its first
// entry; success and failure are both discarded.
void probe_directory(const std::string& dir);

// Starts `body` on a new detached thread; false when the thread cannot be
// started (the body is then dropped without running).
bool start_detached_thread(std::function<void()> body);

struct ProbeOptions {
  // One deadline for the whole list, counted from when every thread started.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(3);
  // What each thread runs on its directory.
  std::function<void(const std::string&)> read = probe_directory;
  // How each thread is started.
  std::function<bool(std::function<void()>)> start_thread = start_detached_thread;
};

// Blocking. Reads every directory of `dirs` on a detached thread of its own
// and waits until all have reported or the deadline passes. Answers the first
// directory in list order whose read has not reported, or nullopt when all
// have. Threads still reading are left behind; their late reports are
// discarded. A thread that cannot be started fails the probe with "failed to
// spawn thread".
Result<std::optional<std::string>> probe_read_access_blocking(const std::vector<std::string>& dirs,
                                                              const ProbeOptions& options = {});

// The refused-directory message, with `exe` as the executable's path.
std::string refused_directory_message(std::string_view dir, std::string_view exe);
// The same with the running executable (/proc/self/exe, or "tandor-radu" when
// it cannot be read); both paths shown with invalid UTF-8 replaced.
std::string refused_directory_message(std::string_view dir);

// The probe step of session creation, as one job on the blocking pool: builds
// the probe list from `cwd` and the registry under `home`, probes it, and
// answers permission_error with the refused-directory message for a refused
// directory; nullopt when nothing was refused or the probe itself failed.
boost::asio::awaitable<std::optional<ApiError>> check_directory_access(
    std::string cwd, std::optional<std::string> home, ProbeOptions options = {});
// The same with `home` taken from the process's HOME variable.
boost::asio::awaitable<std::optional<ApiError>> check_directory_access(std::string cwd);

}  // namespace radu::agent
