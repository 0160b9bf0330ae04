#include "task/stop.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"

namespace radu::task {
namespace {

std::string proc_file(std::int32_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

Result<std::int32_t> read_parent_pid(std::int32_t pid) {
  std::string text = TRY(files::read_record(proc_file(pid, "stat")));
  return parse_parent_pid(text);
}

// Milliseconds since the epoch of a file's last modification; 0 before it.
std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

Status signal_group(std::int32_t pgid, int signo) {
  // A group that has just ended is what the signal asks for.
  if (::kill(-pgid, signo) != 0 && errno != ESRCH)
    return fail(Error::last_os().context("cannot signal the task's process group"));
  return {};
}

}  // namespace

Result<std::int32_t> parse_parent_pid(std::string_view text) {
  const std::vector<std::string_view> fields = TRY(proc_stat_fields(text));
  // The state, then the parent pid.
  if (fields.size() < 2) return fail("invalid parent pid in proc stat");
  const auto ppid = text::parse_signed_decimal(fields[1], {INT32_MIN, INT32_MAX});
  if (!ppid || *ppid < 0) return fail("invalid parent pid in proc stat");
  return static_cast<std::int32_t>(*ppid);
}

bool is_supervisor_of(std::int32_t pid, std::string_view id) {
  if (pid < 1) return false;
  auto cmdline = files::read_record(proc_file(pid, "cmdline"));
  if (!cmdline) return false;
  std::vector<std::string_view> argv;
  std::string_view rest = *cmdline;
  while (!rest.empty() && argv.size() < 4) {
    auto end = rest.find('\0');
    argv.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return argv.size() >= 4 && argv[1] == "__worker" && argv[3] == id;
}

bool supervisor_alive(const Metadata& meta, std::string_view id) {
  auto ppid = read_parent_pid(meta.pid);
  return ppid && is_supervisor_of(*ppid, id);
}

Status enforce_stop(const std::string& tasks_dir, const std::string& id, const Timing& timing) {
  if (files::exists(task_file_path(tasks_dir, id, File::Exit))) return {};
  const std::string stop_path = task_file_path(tasks_dir, id, File::Stop);
  struct stat st;
  if (::stat(stop_path.c_str(), &st) != 0) return {};
  auto meta = read_task_metadata(tasks_dir, id);
  if (!meta || !process_matches(*meta)) return {};
  // A leader that cannot be read has just ended: nothing to signal.
  auto ppid = read_parent_pid(meta->pid);
  if (!ppid || is_supervisor_of(*ppid, id)) return {};

  auto bytes = files::read_record(stop_path);
  auto record =
      bytes ? read_stop_record(*bytes) : Result<StopRecord>(std::unexpected(bytes.error()));
  // A stop record that cannot be read still asks for the end, with the
  // default grace, as the supervisor reads it.
  const std::uint64_t grace_ms = record ? record->grace_ms : timing.default_grace_ms;
  const std::uint64_t requested = mtime_ms(st);
  const std::uint64_t kill_at =
      grace_ms > UINT64_MAX - requested ? UINT64_MAX : requested + grace_ms;

  // TERM again on every call while the grace runs: harmless, and it keeps
  // this function free of state.
  TRY(signal_group(meta->pgid, SIGTERM));
  if (timing.clock->unix_time_ms() >= kill_at) TRY(signal_group(meta->pgid, SIGKILL));
  return {};
}

}  // namespace radu::task
