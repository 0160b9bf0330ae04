/*
 * Builds the list of directories a new session must be able to read, probes each on a thread of
 * its own, and turns a read that does not return in time into a permission error.
 * check_directory_access runs the whole job on the blocking pool: read_plugin_directories parses
 * the marketplace registry, probe_list puts cwd first and drops repeated paths, and
 * probe_read_access_blocking starts one thread per directory and waits on a shared ProbeReports.
 * The reports are held by a shared_ptr, so threads still reading after the wait ends write into
 * storage they co-own.
 */
#include "agent/access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/files.hpp"
#include "base/path.hpp"
#include "base/utf8.hpp"
#include "rt/blocking.hpp"

namespace radu::agent {

namespace {

// What the probe threads share with the waiting job: one flag per
// directory, set when that directory's read has returned.
struct ProbeReports {
  // Guards `reported` and `count`; every thread notifies `changed` after its report, and the
  // waiter re-checks `count` on each wake.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> reported;  // under `mutex`
  std::size_t count = 0;       // reported entries, under `mutex`
};

}  // namespace

std::string marketplace_registry_path(std::string_view home) {
  std::string out(home);
  // No second separator is added: "/h" and "/h/" both give
  // "/h/.claude/plugins/known_marketplaces.json"; an empty home gives a relative path.
  if (!out.empty() && out.back() != '/') out += '/';
  out += ".claude/plugins/known_marketplaces.json";
  return out;
}

std::vector<std::string> plugin_directories(const json::Value& registry) {
  std::vector<std::string> out;
  if (!registry.is_object()) return out;
  // By member name in byte order; a repeated name keeps its last value.
  std::map<std::string_view, const json::Value*> members;
  // std::map sorts by key, and operator[] overwrites, which gives both the byte order and
  // last-value-wins for repeated names.
  for (const json::Member& member : registry.as_object()) members[member.key] = &member.value;
  for (const auto& [name, value] : members) {
    const json::Value* outer = value->find("source");
    // A member without an object at "source" yields no inner value and is skipped.
    const json::Value* kind = outer ? outer->find("source") : nullptr;
    if (!kind || !kind->is_string() || kind->as_string() != "directory") continue;
    const json::Value* location = value->find("installLocation");
    if (!location || !location->is_string()) continue;
    out.push_back(location->as_string());
  }
  return out;
}

std::vector<std::string> read_plugin_directories(const std::optional<std::string>& home) {
  if (!home) return {};
  auto bytes = files::read_regular(marketplace_registry_path(*home));
  if (!bytes) return {};
  auto registry = json::parse(*bytes);
  if (!registry) return {};
  return plugin_directories(*registry);
}

bool same_path(std::string_view a, std::string_view b) {
  return path::components(a) == path::components(b);
}

std::vector<std::string> probe_list(const std::string& cwd,
                                    const std::vector<std::string>& plugin_dirs) {
  std::vector<std::string> list{cwd};
  for (const std::string& dir : plugin_dirs) {
    bool listed = false;
    // Comparison is by components, so for cwd "/w" and plugin dirs {"/w/", "/p"} the list is
    // {"/w", "/p"}.
    for (const std::string& entry : list) listed = listed || same_path(entry, dir);
    if (!listed) list.push_back(dir);
  }
  return list;
}

void probe_directory(const std::string& dir) {
  // O_DIRECTORY refuses anything but a directory before opening it, so a
  // FIFO at that path cannot block here; only the file system itself can.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return;
  }
  // Stops at the first entry other than "." and ".."; an empty directory is read to its end, which
  // still proves the read returned.
  while (const dirent* entry = ::readdir(stream)) {
    if (::strcmp(entry->d_name, ".") != 0 && ::strcmp(entry->d_name, "..") != 0) break;
  }
  ::closedir(stream);
}

bool start_detached_thread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

Result<std::optional<std::string>> probe_read_access_blocking(const std::vector<std::string>& dirs,
                                                              const ProbeOptions& options) {
  auto reports = std::make_shared<ProbeReports>();
  reports->reported.assign(dirs.size(), false);
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    // Each thread owns its copies: it may outlive this call.
    auto body = [reports, read = options.read, dir = dirs[i], i] {
      read(dir);
      std::lock_guard lock(reports->mutex);
      // Counting each index at most once keeps `count == dirs.size()` equivalent to every flag
      // being set.
      if (!reports->reported[i]) {
        reports->reported[i] = true;
        ++reports->count;
      }
      reports->changed.notify_all();
    };
    // Threads already started keep running and report into `reports`, which they co-own after this
    // return.
    if (!options.start_thread(std::move(body))) return fail("failed to spawn thread");
  }
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  std::unique_lock lock(reports->mutex);
  // Returns when every directory has reported or at the deadline; with empty `dirs` the predicate
  // holds at once and the answer is nullopt.
  reports->changed.wait_until(lock, deadline, [&] { return reports->count == dirs.size(); });
  for (std::size_t i = 0; i < dirs.size(); ++i)
    if (!reports->reported[i]) return std::optional<std::string>(dirs[i]);
  return std::optional<std::string>();
}

std::string refused_directory_message(std::string_view dir, std::string_view exe) {
  std::string out = "macOS did not let tandor-radu read ";
  out += utf8::lossy(dir);
  out +=
      ": a background service needs permission for Documents, Desktop, Downloads and external "
      "volumes. Add ";
  out += utf8::lossy(exe);
  out +=
      " under System Settings \u2192 Privacy & Security \u2192 Full Disk Access, or move the "
      "directory elsewhere, then start the session again.";
  return out;
}

std::string refused_directory_message(std::string_view dir) {
  auto exe = files::read_link_at(AT_FDCWD, "/proc/self/exe");
  return refused_directory_message(dir, exe ? std::string_view(*exe) : "tandor-radu");
}

boost::asio::awaitable<std::optional<ApiError>> check_directory_access(
    std::string cwd, std::optional<std::string> home, ProbeOptions options) {
  auto job = [cwd = std::move(cwd), home = std::move(home),
              options = std::move(options)]() -> std::optional<std::string> {
    auto list = probe_list(cwd, read_plugin_directories(home));
    auto refused = probe_read_access_blocking(list, options);
    // A probe that could not run refuses nothing.
    if (!refused || !*refused) return std::nullopt;
    return refused_directory_message(**refused);
  };
  // The job can block up to the deadline, so it runs on the blocking pool rather than the caller's
  // executor.
  auto message = co_await rt::run_blocking(std::move(job));
  if (!message) co_return std::nullopt;
  co_return ApiError::permission(std::move(*message));
}

boost::asio::awaitable<std::optional<ApiError>> check_directory_access(std::string cwd) {
  std::optional<std::string> home;
  // With HOME unset, `home` stays empty and only `cwd` is probed.
  if (const char* value = ::getenv("HOME")) home = value;
  co_return co_await check_directory_access(std::move(cwd), std::move(home));
}

}  // namespace radu::agent
