#include "task/sweep.hpp"

#include <algorithm>
#include <cstdint>

#include "base/files.hpp"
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
  auto scanned = scan_tasks(tasks_dir_);
  failed_ = !scanned;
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

}  // namespace radu::task
