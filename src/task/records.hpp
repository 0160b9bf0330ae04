// The tasks directory: every task is a family of files named "<id>.<suffix>".
// This module owns the id rule, the record formats that the daemon and the
// supervisor child exchange (request, stop, metadata, exit fact, pgid), their
// strict readers, the liveness test, a task's status answer and the listing.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "wire/records.hpp"
#include "task/names.hpp"

namespace radu::task {

// The record a start writes to <id>.request; the supervisor child runs it.
struct RequestRecord {
  std::string command;
  std::string cwd;
  std::uint64_t max_lifetime_secs = 0;
  wire::StderrMode stderr_mode = wire::StderrMode::Merge;
  std::optional<std::string> ring_session;
};

// <id>.stop: asks the supervisor child to end the task.
struct StopRecord {
  std::uint64_t grace_ms = 0;
  bool expired = false;
};

// <id>.meta: the process that leads the task's process group.
struct Metadata {
  std::string id;
  std::int32_t pid = 0;
  std::int32_t pgid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, /proc/<pid>/stat field 22
  std::string boot_id;
  std::uint64_t started_at = 0;  // ms since the epoch
  std::uint64_t max_lifetime_secs = 0;
  std::optional<std::string> ring_session;
};

// <id>.exit: how the task ended. Exactly one of code and signal is set.
struct ExitFact {
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
  std::uint64_t ended_at = 0;  // ms since the epoch
  std::optional<std::int32_t> raw_code;
};

// The most <id>.request may hold: a request frame carries a command of up to
// 8 MiB, and JSON escaping can make it up to six times longer ("\u0000" for
// one byte). The shipping records that a start writes share this bound
// (task/ship.hpp); every other record is read up to files::kMaxRecordBytes.
inline constexpr std::size_t kMaxRequestRecordBytes = 64 * 1024 * 1024;

Status validate_task_id(std::string_view id);
Status validate_ring_session(std::string_view name);
// Sorted, de-duplicated ids of the "<id>.log" entries that are regular files
// with a valid id (names read lossily as UTF-8). Anything else ending in
// ".log" is skipped, with a warning once per name and process.
Result<std::vector<std::string>> list_task_ids(const std::string& tasks_dir);

// Record encodings: one compact JSON line each, keys in fixed order.
std::string encode_request_record(const RequestRecord& record);
std::string encode_stop_record(const StopRecord& record);
std::string encode_metadata(const Metadata& meta);
std::string encode_exit_fact(const ExitFact& fact);

// Strict readers: unknown keys ignored, a repeated key refused, object or
// positional form.
Result<RequestRecord> read_request_record(std::string_view bytes);
Result<StopRecord> read_stop_record(std::string_view bytes);
Result<Metadata> parse_metadata(std::string_view bytes);
Result<ExitFact> read_exit_fact(std::string_view bytes);
Status check_exit_fact(const ExitFact& fact);

// Reads and checks <id>.meta and <id>.pgid.
Result<Metadata> read_task_metadata(const std::string& tasks_dir, std::string_view id);
// Read <id>.request, <id>.stop and <id>.launch-error the same bounded way as
// every record: a file that is not regular, or holds more than its limit,
// fails like a missing one (files::read_record's errors), then the parser's.
Result<RequestRecord> read_task_request(const std::string& tasks_dir, std::string_view id);
Result<StopRecord> read_task_stop(const std::string& tasks_dir, std::string_view id);
Result<std::string> read_launch_error(const std::string& tasks_dir, std::string_view id);
// Whether the process named by `meta` still runs (same pid, group, start time
// and boot, not a zombie). Never fails.
bool process_matches(const Metadata& meta);
// The process facts that a metadata record is checked against.
struct ProcStat {
  std::int32_t pid = 0;
  char state = '?';
  std::int32_t pgid = 0;
  std::uint64_t start_time = 0;
};
Result<ProcStat> parse_proc_stat(std::string_view text);
// The fields of a /proc/<pid>/stat text after the command name (the state
// first, the parent pid second), split at ASCII white space. The command
// name may hold spaces and parentheses, so the fields start after the last
// ')'; without one the error is "missing comm terminator".
Result<std::vector<std::string_view>> proc_stat_fields(std::string_view text);
Result<ProcStat> read_proc_stat(std::int32_t pid);
Result<std::string> read_boot_id();

// The status of one task, as its answer object holds it.
struct TaskStatus {
  std::string id;
  std::string_view state = "unknown";  // "unknown" | "running" | "exited" | "vanished"
  std::optional<std::int32_t> code;
  std::optional<std::string> signal;
  std::optional<std::uint64_t> ended_at;
  std::optional<std::uint64_t> log_bytes;  // absent when there is no log
  bool expired = false;
  std::optional<std::int32_t> raw_code;
};

// The status of a task whose id is valid (validate_task_id); the reads that
// fail only shape the answer, so this never fails.
TaskStatus read_task_status(const std::string& tasks_dir, std::string_view id);

// The tasks directory held open: the reads of a long answer go relative to
// it, so each costs the lookup of one name instead of a whole path walk.
class TasksDir {
 public:
  static Result<TasksDir> open(const std::string& path);
  TasksDir(TasksDir&& other) noexcept
      : path_(std::move(other.path_)), dir_(std::exchange(other.dir_, nullptr)) {}
  TasksDir& operator=(TasksDir&&) = delete;
  ~TasksDir();
  int fd() const { return ::dirfd(dir_); }
  const std::string& path() const { return path_; }
  DIR* stream() const { return dir_; }

 private:
  TasksDir(std::string path, DIR* dir) : path_(std::move(path)), dir_(dir) {}
  std::string path_;
  DIR* dir_;
};

// Which of a task's records a walk of the tasks directory saw.
struct SeenRecords {
  bool exit = false;
  bool expired = false;
};

// The tasks list_task_ids lists, with what the same walk saw of each.
struct TaskListing {
  std::vector<std::string> ids;
  std::vector<SeenRecords> seen;  // one per id
};
Result<TaskListing> list_tasks(const TasksDir& dir);

// What one walk of the tasks directory found of a task, from the entries
// alone: which of its records are there (any entry counts, a link too; the
// exit and ring-done records, which are looked for through a final link,
// count when they lead to something), and the inode numbers of the records a
// ring delivery reads. Records are replaced by renames, so a record written
// afresh has another inode.
struct TaskEntries {
  std::string id;
  bool exit = false;        // <id>.exit leads to something
  bool exit_entry = false;  // an entry named <id>.exit, whatever it is
  bool ring_done = false;
  bool meta = false;
  bool launch_error = false;
  bool ship = false;
  bool ship_done = false;
  // The exit, ring-done, metadata or pgid record is a link: what it leads
  // to may change while the directory does not.
  bool links = false;
  std::uint64_t exit_inode = 0, meta_inode = 0, pgid_inode = 0;  // 0: no entry
};
// The tasks of list_task_ids (in its order) with what the same walk found of
// each: one pass over the directory, no lookup per task. With
// `temporaries`, the names of the entries that is_record_temporary() takes
// are put there too (in the walk's order).
Result<std::vector<TaskEntries>> scan_tasks(const std::string& tasks_dir,
                                            std::vector<std::string>* temporaries = nullptr);

// Whether `name` is the temporary that writing one of a task's records makes
// beside it and renames over it: files::temporary_target() gives
// "<id>.<suffix>" with a valid id and the suffix of a record written whole
// (request, ship, pgid, meta, launch-error, stop, expired, exit, ring-done,
// ship-progress, ship-flight, ship-done). A writer that was killed before its rename
// leaves it behind.
bool is_record_temporary(std::string_view name);

// read_task_status of a listed task, the same answer with fewer lookups: a
// task whose exit record the listing saw has ended, and then its expired
// mark, written before the exit record, is read only when it was seen too.
// Any other task is read afresh, as a record may have appeared since.
TaskStatus read_task_status(const TasksDir& dir, std::string_view id, SeenRecords seen);
// The one writer of a task's status answer: appends the object's compact
// text, keys in byte order as json::dump writes them: "code", "endedAt",
// "expired" (when true), "id", "logBytes", "rawCode" (when present),
// "signal", "state".
void append_status_text(std::string& out, const TaskStatus& status);
// The status answer as a value, read back from append_status_text().
nlohmann::json status_value(const TaskStatus& status);
// The value of text written by append_status_text() (one status, or a list
// of them).
nlohmann::json value_of_status_text(std::string_view text);

// The status answer of one task; fails only on an invalid id.
Result<nlohmann::json> task_status(const std::string& tasks_dir, std::string_view id);

Status write_request_record(const std::string& path, const RequestRecord& record);
// Writes <id>.stop unless one already exists: of concurrent writers, the
// first record published stays and the others succeed without writing.
Status write_stop_record(const std::string& tasks_dir, std::string_view id, std::uint64_t grace_ms,
                         bool expired);

}  // namespace radu::task
