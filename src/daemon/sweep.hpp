// The daemon's periodic task sweep: children reaped, then one blocking job
// that brings the view of the tasks directory up to date, removes the
// temporaries of task records that killed writers left, expires lifetimes
// and picks the shipping workers that are due; back on the scheduler thread
// it starts those, and the ring deliveries that are due. What the sweeps
// learn is kept between ticks, so that a sweep over a history that has not
// changed costs two status lookups and the work of the tasks still running,
// whatever the number of ended tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/files.hpp"
#include "daemon/ring.hpp"
#include "daemon/ship_worker.hpp"
#include "rt/guards.hpp"
#include "task/sweep.hpp"

namespace radu::daemon {

struct DaemonState;

// What the sweeps keep between ticks: the view of the tasks directory
// (touched by the sweep's job), the ended tasks that wait for a ring target
// (touched by one job at a time: the sweep's, or a choice of rings that reads
// task records off the loop) and what the shipping workers share. The loop
// that runs the sweeps holds it; the first sweep makes it.
struct SweepMemory {
  // `settle_ns`: see files::ChangeWatch (tests trust a stamp at once).
  SweepMemory(const std::string& tasks_dir, const std::string& ring_config,
              std::int64_t settle_ns = files::ChangeWatch::kSettleNs)
      : tasks(tasks_dir, settle_ns), rings(tasks_dir, ring_config, settle_ns) {}
  task::TasksView tasks;
  RingWaitlist rings;
  // Raised while a choice of rings runs (it holds `rings`).
  rt::OneRoundFlag choosing;
  // The tasks directory, the timing and the shipping HTTP client of the
  // shipping workers; made by the first sweep that finds a task due.
  // Touched on the scheduler thread only.
  std::shared_ptr<const ShipContext> ship;
};

// One sweep. A failed listing of the tasks directory, or a lifetime pass
// that failed, is logged as "inspection failed" (target
// tandor_radu::runtime); the daemon goes on. Ended tasks whose records have
// not been read yet (a history found at start-up, say) are read by a job of
// their own that the loop does not wait for; their deliveries start when it
// is done. `memory` is what the earlier sweeps kept (made here when empty);
// the caller keeps it alive until the sweep returns. Call on the scheduler
// thread.
boost::asio::awaitable<void> sweep_tasks(boost::asio::any_io_executor executor,
                                         std::shared_ptr<DaemonState> state,
                                         std::shared_ptr<SweepMemory>& memory);

}  // namespace radu::daemon
