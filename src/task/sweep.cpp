#include "task/sweep.hpp"

#include <cstdint>

#include "base/files.hpp"
#include "task/records.hpp"
#include "task/stop.hpp"

namespace radu::task {

Status sweep_lifetimes(const std::string& tasks_dir, const Timing& timing) {
  return sweep_lifetimes(tasks_dir, TRY(list_task_ids(tasks_dir)), timing);
}

Status sweep_lifetimes(const std::string& tasks_dir, const std::vector<std::string>& ids,
                       const Timing& timing) {
  // One task's failure does not keep the others from their stops; the first
  // is reported once the pass is over.
  Status outcome;
  auto note = [&](Status s) {
    if (!s && outcome) outcome = std::move(s);
  };
  for (const auto& id : ids) {
    if (files::exists(task_file_path(tasks_dir, id, File::Exit))) {
      // Ended tasks: the ring delivery is started here once it exists.
      continue;
    }
    auto meta = read_task_metadata(tasks_dir, id);
    if (!meta || !process_matches(*meta)) continue;
    const std::uint64_t now = timing.clock->unix_time_ms();
    const std::uint64_t elapsed = now > meta->started_at ? now - meta->started_at : 0;
    const std::uint64_t limit_ms =
        meta->max_lifetime_secs > UINT64_MAX / 1000 ? UINT64_MAX : meta->max_lifetime_secs * 1000;
    if (elapsed >= limit_ms) note(write_stop_record(tasks_dir, id, timing.default_grace_ms, true));
    // Every stopped task, whether by this pass, an earlier one or `signal`:
    // when its supervisor child is gone, the daemon signals the group.
    note(enforce_stop(tasks_dir, id, timing));
  }
  return outcome;
}

}  // namespace radu::task
