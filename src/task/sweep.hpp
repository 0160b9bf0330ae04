// The lifetime sweep: the daemon's periodic pass over the tasks directory
// that asks every running task past its lifetime to stop, and carries out
// the stops that no supervisor child is left to carry out; and the view of
// the tasks directory that the daemon's sweeps share, walked again only when
// the directory has changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/clock.hpp"
#include "base/files.hpp"
#include "task/records.hpp"
#include "task/timing.hpp"

namespace radu::task {

// One pass: writes a stop record (expired, with the default grace) for every
// running task whose lifetime has passed by the timing's clock, and enforces
// the stop of every stopped task whose supervisor child is gone
// (task/stop.hpp). A failure of one task does not end the pass; the first is
// returned at its end, or the listing's failure at once (logged by the
// caller).
Status sweep_lifetimes(const std::string& tasks_dir, const Timing& timing);
// The same pass over tasks the caller has listed already.
Status sweep_lifetimes(const std::string& tasks_dir, const std::vector<std::string>& ids,
                       const Timing& timing);
// The same pass over a scan: tasks whose exit record the scan found have
// ended, and tasks without a metadata record have no process to look at, so
// neither costs a lookup.
Status sweep_lifetimes(const std::string& tasks_dir, const std::vector<TaskEntries>& tasks,
                       const Timing& timing);

// The tasks directory as the sweeps see it. Every record is created,
// renamed over or removed in the directory, each of which changes the
// directory's own stamp (files::ChangeWatch), so while that stamp stays the
// entries are those of the last walk, and a sweep over a quiet history costs
// one status lookup instead of a walk of every entry.
class TasksView {
 public:
  // `settle_ns`: see files::ChangeWatch (tests trust a stamp at once).
  explicit TasksView(std::string tasks_dir, std::int64_t settle_ns = files::ChangeWatch::kSettleNs)
      : tasks_dir_(std::move(tasks_dir)), watch_(files::ChangeWatch::Follow::Yes, settle_ns) {}
  TasksView(const TasksView&) = delete;
  TasksView& operator=(const TasksView&) = delete;

  // Brings the view up to date; the walk's failure is returned and leaves
  // the view empty (the next call walks again).
  Status refresh();
  const std::vector<TaskEntries>& tasks() const { return *tasks_; }
  // The tasks as they stand, to read on another thread while the view moves
  // on; a walk replaces them, it never changes them.
  std::shared_ptr<const std::vector<TaskEntries>> snapshot() const { return tasks_; }
  const std::string& tasks_dir() const { return tasks_dir_; }
  // How many walks were made: a new walk is a new snapshot.
  std::uint64_t walks() const { return walks_; }

  // Removes the temporaries of task records (is_record_temporary) that the
  // last walk found and that have not changed for `age` by `clock`: a
  // record's writer, killed between creating its temporary and renaming
  // it, leaves it behind for good. Only a regular file of this process's
  // user is removed; a link, a directory or another user's file of such a
  // name stays. A temporary is looked at again only once it may have aged
  // enough. Answers how many were removed.
  std::size_t remove_stale_temporaries(std::chrono::milliseconds age, const Clock& clock);

 private:
  std::string tasks_dir_;
  // The directory itself, through a link if the path is one.
  files::ChangeWatch watch_;
  std::shared_ptr<const std::vector<TaskEntries>> tasks_ =
      std::make_shared<const std::vector<TaskEntries>>();
  // A link among the records: what it leads to may change unseen, so such a
  // view is walked every time.
  bool links_ = false;
  bool failed_ = false;
  std::uint64_t walks_ = 0;
  // The record temporaries of the last walk still waiting to age, and the
  // earliest time (ms since the epoch) one of them may have.
  std::vector<std::string> temporaries_;
  std::uint64_t next_temporary_check_ms_ = 0;
};

}  // namespace radu::task
