#include "task/records.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace radu::task {

using nlohmann::ordered_json;

Status validate_task_id(std::string_view id) {
  static constexpr const char* kMessage = "id must be a nonempty filename of at most 200 bytes";
  if (id.empty() || id == "." || id == "..") return fail(kMessage);
  if (id.find('\0') != std::string_view::npos || id.find('/') != std::string_view::npos)
    return fail(kMessage);
  if (id.size() > 200) return fail(kMessage);
  return {};
}

Status validate_ring_session(std::string_view name) {
  if (name.empty() || name.size() > 256) return fail("invalid ring session");
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return fail("invalid ring session");
  }
  return {};
}

namespace {

// Whether a directory entry is a regular file, not following a link; the
// entry's own type when the file system reports one.
bool regular_entry(DIR* dir, const struct dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_REG;
  struct stat st;
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISREG(st.st_mode);
}

// Anybody can plant names in the tasks directory, and the sweep lists it
// every second: each skipped name is reported once per process. The set is
// capped so that a flood of names cannot grow it without end; names beyond
// the cap are skipped without a word.
void warn_not_a_task(const std::string& name) {
  static constexpr std::size_t kMaxRemembered = 4096;
  static std::mutex mutex;
  static std::set<std::string> warned;
  {
    std::lock_guard lock(mutex);
    if (warned.size() >= kMaxRemembered || !warned.insert(name).second) return;
  }
  log::warn(log::target::runtime, "skipping an entry that is not a task", {{"name", name}});
}

}  // namespace

namespace {

// The task whose log `name` (the entry's name, read lossily) is, when it is
// one: a regular file "<id>.log" with a valid id. A link, directory or FIFO
// named like a log, or a name whose id no request could use (".log",
// "..log"), is not a task, and is reported.
std::optional<std::string> task_of_log_entry(DIR* dir, const struct dirent& entry,
                                             const std::string& name) {
  const auto log_of = task_id_of(name, File::Log);
  if (!log_of) return std::nullopt;
  std::string id(*log_of);
  if (!regular_entry(dir, entry) || !validate_task_id(id)) {
    warn_not_a_task(name);
    return std::nullopt;
  }
  return id;
}

// Calls `each(entry, name)` for every entry of the directory from its start,
// with the entry's name read lossily as UTF-8; the failure of a read is the
// error.
template <class F>
Status each_entry(DIR* dir, F&& each) {
  ::rewinddir(dir);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail_errno();
      return Status{};
    }
    each(*entry, utf8::lossy(entry->d_name));
  }
}

// Walks the tasks directory from its start: the ids of list_task_ids, and,
// when `seen` is given, which exit and expired records each id has there.
Result<TaskListing> walk_tasks(DIR* dir, bool want_seen) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, SeenRecords> seen;
  auto visit = [&](const struct dirent& entry, std::string name) {
    if (want_seen) {
      // Any entry counts, as the lookups it stands for do not follow links.
      if (auto id = task_id_of(name, File::Exit)) seen[std::string(*id)].exit = true;
      else if (auto id = task_id_of(name, File::Expired)) seen[std::string(*id)].expired = true;
    }
    if (auto id = task_of_log_entry(dir, entry, name)) ids.push_back(std::move(*id));
  };
  TRY(each_entry(dir, visit));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  TaskListing listing;
  if (want_seen) {
    listing.seen.reserve(ids.size());
    for (const auto& id : ids) {
      auto it = seen.find(id);
      listing.seen.push_back(it == seen.end() ? SeenRecords{} : it->second);
    }
  }
  listing.ids = std::move(ids);
  return listing;
}

}  // namespace

Result<TasksDir> TasksDir::open(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return fail_errno();
  return TasksDir(path, dir);
}

TasksDir::~TasksDir() {
  if (dir_) ::closedir(dir_);
}

Result<std::vector<std::string>> list_task_ids(const std::string& tasks_dir) {
  TasksDir dir = TRY(TasksDir::open(tasks_dir));
  return std::move(TRY(walk_tasks(dir.stream(), false)).ids);
}

Result<TaskListing> list_tasks(const TasksDir& dir) { return walk_tasks(dir.stream(), true); }

bool is_record_temporary(std::string_view name) {
  const auto target = files::temporary_target(name);
  if (!target) return false;
  // Suffixes hold no dot, so the last one ends the id.
  const std::size_t dot = target->rfind('.');
  if (dot == std::string_view::npos || !validate_task_id(target->substr(0, dot))) return false;
  const std::string_view kind = target->substr(dot + 1);
  for (File file : {File::Request, File::Ship, File::Pgid, File::Meta, File::LaunchError,
                    File::Stop, File::Expired, File::Exit, File::RingDone, File::ShipProgress,
                    File::ShipFlight, File::ShipDone})
    if (kind == suffix(file)) return true;
  return false;
}

Result<std::vector<TaskEntries>> scan_tasks(const std::string& tasks_dir,
                                            std::vector<std::string>* temporaries) {
  TasksDir opened = TRY(TasksDir::open(tasks_dir));
  DIR* dir = opened.stream();
  std::vector<std::string> ids;
  std::unordered_map<std::string, TaskEntries> found;
  auto visit = [&](const struct dirent& entry, std::string name) {
    if (auto id = task_of_log_entry(dir, entry, name)) {
      ids.push_back(std::move(*id));
      return;
    }
    // The writers name their temporaries in valid UTF-8 only, so the name
    // read is the entry's own.
    if (temporaries && is_record_temporary(name) && name == entry.d_name) {
      temporaries->push_back(std::move(name));
      return;
    }
    // Suffixes hold no dot, so the last one ends the id.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return;
    const std::string_view kind = std::string_view(name).substr(dot + 1);
    const bool exit = kind == suffix(File::Exit), ring_done = kind == suffix(File::RingDone),
               meta = kind == suffix(File::Meta), pgid = kind == suffix(File::Pgid),
               launch_error = kind == suffix(File::LaunchError), ship = kind == suffix(File::Ship),
               ship_done = kind == suffix(File::ShipDone);
    if (!(exit || ring_done || meta || pgid || launch_error || ship || ship_done)) return;
    unsigned char type = entry.d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    TaskEntries& task = found[name.substr(0, dot)];
    const bool link = type == DT_LNK;
    // The exit and ring records are looked for through a final link: a link
    // counts when it leads to something.
    bool leads = !link;
    if (link && (exit || ring_done)) {
      struct stat st;
      leads = ::fstatat(::dirfd(dir), entry.d_name, &st, 0) == 0;
    }
    if (link && (exit || ring_done || meta || pgid)) task.links = true;
    const std::uint64_t inode = entry.d_ino;
    if (exit) {
      task.exit_entry = true;
      task.exit = leads;
      task.exit_inode = inode;
    }
    if (ring_done) task.ring_done = leads;
    if (meta) {
      task.meta = true;
      task.meta_inode = inode;
    }
    if (pgid) task.pgid_inode = inode;
    if (launch_error) task.launch_error = true;
    if (ship) task.ship = true;
    if (ship_done) task.ship_done = true;
  };
  TRY(each_entry(dir, visit));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<TaskEntries> tasks;
  tasks.reserve(ids.size());
  for (std::string& id : ids) {
    auto it = found.find(id);
    TaskEntries task = it == found.end() ? TaskEntries{} : std::move(it->second);
    task.id = std::move(id);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

std::string encode_request_record(const RequestRecord& r) {
  ordered_json o;
  o["command"] = r.command;
  o["cwd"] = r.cwd;
  o["max_lifetime_secs"] = r.max_lifetime_secs;
  o["stderr"] = std::string(wire::to_string(r.stderr_mode));
  o["ring_session"] = r.ring_session ? ordered_json(*r.ring_session) : ordered_json(nullptr);
  return json::dump(o) + "\n";
}

std::string encode_stop_record(const StopRecord& r) {
  ordered_json o;
  o["grace_ms"] = r.grace_ms;
  o["expired"] = r.expired;
  return json::dump(o) + "\n";
}

std::string encode_metadata(const Metadata& m) {
  ordered_json o;
  o["id"] = m.id;
  o["pid"] = m.pid;
  o["pgid"] = m.pgid;
  o["startTime"] = m.start_time;
  o["bootId"] = m.boot_id;
  o["startedAt"] = m.started_at;
  o["maxLifetimeSecs"] = m.max_lifetime_secs;
  if (m.ring_session) o["ringSession"] = *m.ring_session;
  return json::dump(o) + "\n";
}

std::string encode_exit_fact(const ExitFact& f) {
  ordered_json o;
  o["code"] = f.code ? ordered_json(*f.code) : ordered_json(nullptr);
  o["signal"] = f.signal ? ordered_json(*f.signal) : ordered_json(nullptr);
  o["endedAt"] = f.ended_at;
  if (f.raw_code) o["rawCode"] = *f.raw_code;
  return json::dump(o) + "\n";
}

namespace {

bool valid_signal_name(std::string_view s) {
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (s.starts_with("RTMIN+") || s.starts_with("RTMAX-")) return digits(s.substr(6));
  if (s.empty() || !(s[0] >= 'A' && s[0] <= 'Z')) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

}  // namespace

Status check_exit_fact(const ExitFact& f) {
  const bool raw_bad = f.raw_code && (*f.raw_code < 0 || *f.raw_code > 255);
  if (f.code.has_value() == f.signal.has_value()) {
    if (f.raw_code && *f.raw_code > 255) return fail("malformed raw exit code");
    return fail("malformed exit fact");
  }
  if (raw_bad) return fail("malformed raw exit code");
  // Exit statuses run from 0 to 255.
  if (f.code && (*f.code < 0 || *f.code > 255)) return fail("malformed exit fact");
  if (f.signal && !valid_signal_name(*f.signal)) return fail("malformed exit fact");
  if (f.ended_at >= (1ull << 53)) return fail("malformed exit fact");
  return {};
}

Result<std::vector<std::string_view>> proc_stat_fields(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return fail("missing comm terminator");
  return text::split_ascii_white_space(text.substr(close + 1));
}

Result<ProcStat> parse_proc_stat(std::string_view text) {
  const std::vector<std::string_view> fields = TRY(proc_stat_fields(text));
  const auto open = text.substr(0, text.rfind(')')).find('(');
  if (open == std::string_view::npos) return fail("missing comm");
  constexpr text::SignedDecimal kI32{INT32_MIN, INT32_MAX};
  const auto pid =
      text::parse_signed_decimal(text::trim_ascii_white_space(text.substr(0, open)), kI32);
  if (!pid) return fail("invalid pid in proc stat");

  if (fields.size() < 20) return fail("short proc stat");
  ProcStat st;
  st.pid = static_cast<std::int32_t>(*pid);
  st.state = fields[0][0];
  const auto pgid = text::parse_signed_decimal(fields[2], kI32);
  if (!pgid) return fail("invalid process group in proc stat");
  st.pgid = static_cast<std::int32_t>(*pgid);
  const auto start_time = text::parse_decimal(fields[19], {.plus = true});
  if (!start_time) return fail("invalid start time in proc stat");
  st.start_time = *start_time;
  return st;
}

Result<ProcStat> read_proc_stat(std::int32_t pid) {
  std::string text = TRY(files::read_all("/proc/" + std::to_string(pid) + "/stat"));
  return parse_proc_stat(text);
}

Result<std::string> read_boot_id() {
  std::string text = TRY(files::read_all("/proc/sys/kernel/random/boot_id"));
  return std::string(text::trim_ascii_white_space(text));
}

bool process_matches(const Metadata& meta) {
  if (meta.pid < 2 || meta.pid != meta.pgid) return false;
  auto st = read_proc_stat(meta.pid);
  if (!st) return false;
  auto boot = read_boot_id();
  if (!boot) return false;
  return st->pid == meta.pid && st->pgid == meta.pgid && st->start_time == meta.start_time &&
         *boot == meta.boot_id && st->state != 'Z' && st->state != 'X' && st->state != 'x';
}

namespace {

// Whether `name` (relative to `fd`) exists; `follow` follows a final link.
bool exists_at(int fd, const char* name, bool follow) {
  struct stat st;
  return ::fstatat(fd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// files::read_record relative to `fd`, for a status that only needs to know
// whether the record could be read: opened without blocking, refused unless
// a regular file of at most `limit` bytes. `missing` tells whether the open
// found no such name.
std::optional<std::string> record_at(int fd, const char* name, bool& missing,
                                     std::size_t limit = files::kMaxRecordBytes) {
  missing = false;
  const UniqueFd file(::openat(fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::nullopt;
  auto bytes = files::read_bounded_sized(file.get(), static_cast<std::size_t>(st.st_size), limit);
  if (!bytes || bytes->size() > limit) return std::nullopt;
  return std::move(*bytes);
}

// The status of `id` with its records looked up relative to `fd` as
// `prefix` + "<id>.<suffix>" (AT_FDCWD and the directory's path for the
// path form). `seen` is what a listing saw of the task, when it was listed.
TaskStatus read_status(int fd, std::string_view prefix, const std::string& tasks_dir,
                       std::string_view id, const SeenRecords* seen) {
  TaskStatus status;
  status.id = std::string(id);
  std::string name;
  auto at = [&](File file) {
    name.assign(prefix);
    name += id;
    name += '.';
    name += suffix(file);
    return name.c_str();
  };
  struct stat st;
  const bool log_present = ::fstatat(fd, at(File::Log), &st, 0) == 0;
  if (log_present) status.log_bytes = static_cast<std::uint64_t>(st.st_size);

  // Every record is read bounded and only when it is a regular file: a FIFO,
  // a link to a device or a huge file reads like an invalid record. A record
  // that lstat() does not find is not opened at all: the open would fail
  // the same way, and failed opens of many statuses at once contend on the
  // process's descriptor table. A listed task whose exit record the listing
  // saw has ended: its records are opened without a look first, and the
  // expired mark, written before the exit record, only when it was seen.
  const bool ended = seen && seen->exit;
  bool missing = false;
  if (ended ? seen->expired : exists_at(fd, at(File::Expired), false)) {
    auto expired = record_at(fd, at(File::Expired), missing);
    if (expired && *expired == "true\n") status.expired = true;
  }

  std::optional<std::optional<std::string>> exit_bytes;  // outer: present
  if (ended) {
    auto bytes = record_at(fd, at(File::Exit), missing);
    // Gone since the listing (not a dangling link, which lstat() finds):
    // read on as if it had never been there.
    if (bytes || !missing || exists_at(fd, at(File::Exit), false)) exit_bytes = std::move(bytes);
  } else if (exists_at(fd, at(File::Exit), false)) {
    exit_bytes = record_at(fd, at(File::Exit), missing);
  }
  if (exit_bytes) {
    const auto& bytes = *exit_bytes;
    if (!bytes || !log_present) return status;
    auto fact = read_exit_fact(*bytes);
    if (!fact || !check_exit_fact(*fact)) return status;
    status.state = "exited";
    status.code = fact->code;
    status.signal = fact->signal;
    status.ended_at = fact->ended_at;
    status.raw_code = fact->raw_code;
    return status;
  }
  std::optional<Metadata> meta;
  if (exists_at(fd, at(File::Meta), false)) {
    if (auto read = read_task_metadata(tasks_dir, id)) meta = std::move(*read);
  }
  if (!meta) {
    if (log_present && !exists_at(fd, at(File::Meta), true)) status.state = "vanished";
    return status;
  }
  status.state = process_matches(*meta) && log_present ? "running" : "vanished";
  return status;
}

}  // namespace

TaskStatus read_task_status(const std::string& tasks_dir, std::string_view id) {
  // The names as task_file_path joins them.
  std::string prefix = tasks_dir;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return read_status(AT_FDCWD, prefix, tasks_dir, id, nullptr);
}

TaskStatus read_task_status(const TasksDir& dir, std::string_view id, SeenRecords seen) {
  return read_status(dir.fd(), "", dir.path(), id, &seen);
}

nlohmann::json status_value(const TaskStatus& s) {
  std::string text;
  append_status_text(text, s);
  return value_of_status_text(text);
}

nlohmann::json value_of_status_text(std::string_view text) {
  // The text is this module's own, valid JSON whatever the records held
  // (strings are written lossily as UTF-8).
  auto checked = json::check(text);
  return checked ? checked->to_nlohmann() : nlohmann::json();
}

void append_status_text(std::string& out, const TaskStatus& s) {
  auto number_or_null = [&](const auto& v) {
    if (v) out += std::to_string(*v);
    else out += "null";
  };
  // The keys in byte order, as nlohmann::json keeps them.
  out += "{\"code\":";
  number_or_null(s.code);
  out += ",\"endedAt\":";
  number_or_null(s.ended_at);
  if (s.expired) out += ",\"expired\":true";
  out += ",\"id\":";
  json::append_string(out, s.id);
  out += ",\"logBytes\":";
  number_or_null(s.log_bytes);
  if (s.raw_code) {
    out += ",\"rawCode\":";
    out += std::to_string(*s.raw_code);
  }
  out += ",\"signal\":";
  if (s.signal) json::append_string(out, *s.signal);
  else out += "null";
  out += ",\"state\":";
  json::append_string(out, s.state);
  out += '}';
}

Result<nlohmann::json> task_status(const std::string& tasks_dir, std::string_view id) {
  TRY(validate_task_id(id));
  return status_value(read_task_status(tasks_dir, id));
}

Status write_request_record(const std::string& path, const RequestRecord& record) {
  if (!utf8::valid(record.cwd)) return fail("path contains invalid UTF-8 characters");
  return files::write_atomic(path, encode_request_record(record));
}

Status write_stop_record(const std::string& tasks_dir, std::string_view id, std::uint64_t grace_ms,
                         bool expired) {
  const std::string path = task_file_path(tasks_dir, id, File::Stop);
  // The common case of a second stop writes nothing at all; writers that
  // race past this look are settled by the no-replace publication.
  if (files::exists(path)) return {};
  return files::publish_once(path, encode_stop_record({grace_ms, expired}));
}

}  // namespace radu::task

// ---- Readers ------------------------------------------------------------------

#include "base/decode.hpp"
#include "wire/protocol.hpp"

namespace radu::task {
namespace {

// Records on disk: unknown keys are skipped, a repeated key is refused, and
// the positional form (an array in field order) is read as well.
constexpr json::RecordOptions kStrict{json::UnknownKeys::Ignore, json::RepeatedKeys::Refuse, true};

const json::Record<RequestRecord>& request_record() {
  static const auto r = json::Record<RequestRecord>("struct RequestRecord", kStrict)
                            .field("command", &RequestRecord::command)
                            .field("cwd", &RequestRecord::cwd)
                            .field("max_lifetime_secs", &RequestRecord::max_lifetime_secs)
                            .field("stderr", json::Presence::Required,
                                   [](RequestRecord& out, const json::Value& v) {
                                     return wire::read_value(v, out.stderr_mode);
                                   })
                            .field("ring_session", &RequestRecord::ring_session);
  return r;
}

const json::Record<StopRecord>& stop_record() {
  static const auto r = json::Record<StopRecord>("struct StopRecord", kStrict)
                            .field("grace_ms", &StopRecord::grace_ms)
                            .field("expired", &StopRecord::expired);
  return r;
}

const json::Record<Metadata>& metadata_record() {
  static const auto r = json::Record<Metadata>("struct Metadata", kStrict)
                            .field("id", &Metadata::id)
                            .field("pid", &Metadata::pid)
                            .field("pgid", &Metadata::pgid)
                            .field("startTime", &Metadata::start_time)
                            .field("bootId", &Metadata::boot_id)
                            .field("startedAt", &Metadata::started_at)
                            .field("maxLifetimeSecs", &Metadata::max_lifetime_secs)
                            .field("ringSession", &Metadata::ring_session);
  return r;
}

const json::Record<ExitFact>& exit_fact_record() {
  // "code" and "signal" must be present, either may be null.
  static const auto r =
      json::Record<ExitFact>("struct ExitFact", kStrict)
          .field("code", json::Presence::Required,
                 [](ExitFact& out, const json::Value& v) { return json::read_value(v, out.code); })
          .field(
              "signal", json::Presence::Required,
              [](ExitFact& out, const json::Value& v) { return json::read_value(v, out.signal); })
          .field("endedAt", &ExitFact::ended_at)
          .field("rawCode", &ExitFact::raw_code);
  return r;
}

// Parses a signed 32-bit decimal with an optional sign, with the messages of
// the usual integer parser.
Result<std::int32_t> parse_i32(std::string_view text) {
  const auto value = text::parse_signed_decimal(text, {INT32_MIN, INT32_MAX, /*plus=*/true});
  if (value) return static_cast<std::int32_t>(*value);
  switch (value.error()) {
    case text::DecimalError::Empty: return fail("cannot parse integer from empty string");
    case text::DecimalError::BadDigit: return fail("invalid digit found in string");
    case text::DecimalError::TooLarge: return fail("number too large to fit in target type");
    case text::DecimalError::TooSmall: return fail("number too small to fit in target type");
  }
  return fail("invalid digit found in string");
}

}  // namespace

Result<RequestRecord> read_request_record(std::string_view bytes) {
  return request_record().read_text(bytes);
}
Result<StopRecord> read_stop_record(std::string_view bytes) {
  return stop_record().read_text(bytes);
}
Result<Metadata> parse_metadata(std::string_view bytes) {
  return metadata_record().read_text(bytes);
}
Result<ExitFact> read_exit_fact(std::string_view bytes) {
  return exit_fact_record().read_text(bytes);
}

Result<Metadata> read_task_metadata(const std::string& tasks_dir, std::string_view id) {
  std::string bytes = TRY(files::read_record(task_file_path(tasks_dir, id, File::Meta)));
  Metadata meta = TRY(parse_metadata(bytes));
  if (meta.id != id || meta.pid < 2 || meta.pgid != meta.pid) return fail("invalid metadata");
  std::string pgid_text = TRY(files::read_record(task_file_path(tasks_dir, id, File::Pgid)));
  if (!utf8::valid(pgid_text)) return fail("stream did not contain valid UTF-8");
  std::int32_t pgid = TRY(parse_i32(text::trim_ascii_white_space(pgid_text)));
  if (pgid != meta.pid) return fail("pgid disagrees with metadata");
  return meta;
}

Result<RequestRecord> read_task_request(const std::string& tasks_dir, std::string_view id) {
  std::string bytes =
      TRY(files::read_record(task_file_path(tasks_dir, id, File::Request), kMaxRequestRecordBytes));
  return read_request_record(bytes);
}

Result<StopRecord> read_task_stop(const std::string& tasks_dir, std::string_view id) {
  std::string bytes = TRY(files::read_record(task_file_path(tasks_dir, id, File::Stop)));
  return read_stop_record(bytes);
}

Result<std::string> read_launch_error(const std::string& tasks_dir, std::string_view id) {
  return files::read_record(task_file_path(tasks_dir, id, File::LaunchError));
}

}  // namespace radu::task
