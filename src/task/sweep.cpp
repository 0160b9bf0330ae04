#include "task/sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "task/records.hpp"
#include "task/stop.hpp"

namespace radu::task {

namespace {

// The lifetime check of one task that has not ended: an expired lifetime
// gets its stop record, and a stopped task whose supervisor child is gone
// has its stop carried out.
void sweep_one(const std::string& tasks_dir, const std::string& id, const Timing& timing,
               Status& outcome) {
  // One task's failure does not keep the others from their stops; the first
  // is reported once the pass is over.
  auto note = [&](Status s) {
    if (!s && outcome) outcome = std::move(s);
  };
  auto meta = read_task_metadata(tasks_dir, id);
  if (!meta || !process_matches(*meta)) return;
  const std::uint64_t now = timing.clock->unix_time_ms();
  const std::uint64_t elapsed = now > meta->started_at ? now - meta->started_at : 0;
  const std::uint64_t limit_ms =
      meta->max_lifetime_secs > UINT64_MAX / 1000 ? UINT64_MAX : meta->max_lifetime_secs * 1000;
  if (elapsed >= limit_ms) note(write_stop_record(tasks_dir, id, timing.default_grace_ms, true));
  // Every stopped task, whether by this pass, an earlier one or `signal`:
  // when its supervisor child is gone, the daemon signals the group.
  note(enforce_stop(tasks_dir, id, timing));
}

}  // namespace

Status sweep_lifetimes(const std::string& tasks_dir, const Timing& timing) {
  return sweep_lifetimes(tasks_dir, TRY(list_task_ids(tasks_dir)), timing);
}

Status sweep_lifetimes(const std::string& tasks_dir, const std::vector<std::string>& ids,
                       const Timing& timing) {
  Status outcome;
  for (const auto& id : ids) {
    // Ended tasks: the ring delivery is started here once it exists.
    if (files::exists(task_file_path(tasks_dir, id, File::Exit))) continue;
    sweep_one(tasks_dir, id, timing, outcome);
  }
  return outcome;
}

Status sweep_lifetimes(const std::string& tasks_dir, const std::vector<TaskEntries>& tasks,
                       const Timing& timing) {
  Status outcome;
  for (const TaskEntries& task : tasks) {
    // Without a metadata record the read would fail: the task is skipped
    // either way.
    if (task.exit || !task.meta) continue;
    sweep_one(tasks_dir, task.id, timing, outcome);
  }
  return outcome;
}

Status TasksView::refresh() {
  if (!watch_.changed(tasks_dir_) && !links_ && !failed_) return Status{};
  ++walks_;
  std::vector<std::string> temporaries;
  auto scanned = scan_tasks(tasks_dir_, &temporaries);
  failed_ = !scanned;
  temporaries_ = std::move(temporaries);
  next_temporary_check_ms_ = 0;
  if (!scanned) {
    tasks_ = std::make_shared<const std::vector<TaskEntries>>();
    links_ = false;
    return std::unexpected(std::move(scanned.error()));
  }
  links_ =
      std::any_of(scanned->begin(), scanned->end(), [](const TaskEntries& t) { return t.links; });
  tasks_ = std::make_shared<const std::vector<TaskEntries>>(std::move(*scanned));
  return Status{};
}

std::size_t TasksView::remove_stale_temporaries(std::chrono::milliseconds age, const Clock& clock) {
  if (temporaries_.empty()) return 0;
  const std::uint64_t now = clock.unix_time_ms();
  if (now < next_temporary_check_ms_) return 0;
  const UniqueFd dir(::open(tasks_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;  // the next walk fails and says why
  const uid_t user = ::geteuid();
  const std::uint64_t age_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(age.count(), 0));
  std::size_t removed = 0;
  std::uint64_t next_check = UINT64_MAX;
  std::vector<std::string> waiting;
  for (std::string& name : temporaries_) {
    struct stat st {};
    // The entry itself: a link is never followed, and neither it nor a
    // directory or another user's file is removed (nor looked at again).
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != user) continue;
    // The last change of content or of status: a writer writes, flushes and
    // renames its temporary; touching only its times back changes the
    // status.
    const auto ms = [](const timespec& t) {
      return t.tv_sec < 0 ? std::uint64_t{0}
                          : static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
    };
    const std::uint64_t last = std::max(ms(st.st_mtim), ms(st.st_ctim));
    const std::uint64_t stale_at = last > UINT64_MAX - age_ms ? UINT64_MAX : last + age_ms;
    if (now < stale_at) {
      next_check = std::min(next_check, stale_at);
      waiting.push_back(std::move(name));
      continue;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  temporaries_ = std::move(waiting);
  next_temporary_check_ms_ = next_check;
  if (removed > 0)
    log::info(log::target::runtime, "removed temporary files of task records",
              {{"count", removed}, {"age_ms", age_ms}});
  return removed;
}

}  // namespace radu::task
