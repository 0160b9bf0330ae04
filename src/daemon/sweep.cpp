#include "daemon/sweep.hpp"

#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/log.hpp"
#include "daemon/ship_worker.hpp"
#include "daemon/state.hpp"
#include "rt/blocking.hpp"
#include "rt/detached.hpp"

namespace radu::daemon {

namespace {

// What the sweep's blocking job found.
struct Swept {
  Status listing;
  Status lifetimes;
  std::vector<std::string> ship_due;
  // The rings due, when the last choice still stands; else a choice must
  // read, from these tasks.
  std::optional<std::vector<std::string>> ring_due;
  std::shared_ptr<const std::vector<task::TaskEntries>> tasks;
  std::uint64_t walk = 0;
};

// A choice that reads no more task records than this is made in the sweep's
// own job (the ends since the last sweep, as a rule), saving its deliveries
// a trip through the pool; a larger one runs off the loop.
constexpr std::size_t kInlineRingReads = 32;

// Runs on the blocking pool; one at a time, since the loop awaits it. The
// ring waitlist is left alone while a choice holds it.
Swept sweep_job(SweepMemory& memory, const task::Timing& timing, bool choosing) {
  Swept swept;
  swept.listing = memory.tasks.refresh();
  if (!swept.listing) return swept;
  memory.tasks.remove_stale_temporaries(timing.stale_temporary_age, *timing.clock);
  const std::vector<task::TaskEntries>& tasks = memory.tasks.tasks();
  swept.lifetimes = task::sweep_lifetimes(memory.tasks.tasks_dir(), tasks, timing);
  for (const task::TaskEntries& task : tasks)
    if (ship_worker_due(task)) swept.ship_due.push_back(task.id);
  swept.tasks = memory.tasks.snapshot();
  swept.walk = memory.tasks.walks();
  if (choosing) return swept;
  swept.ring_due = memory.rings.unchanged(swept.walk);
  if (!swept.ring_due && memory.rings.unread(tasks) <= kInlineRingReads)
    swept.ring_due = memory.rings.choose(tasks, swept.walk);
  return swept;
}

// The memory's `choosing` flag, raised, with the memory it lives in (the
// flag is lowered first).
struct Choosing {
  std::shared_ptr<SweepMemory> memory;
  rt::RoundGuard raised;
};

// Chooses the rings due from `tasks`, reading the records not read yet, on
// the blocking pool, then starts their deliveries.
boost::asio::awaitable<void> choose_rings(
    boost::asio::any_io_executor executor, std::shared_ptr<DaemonState> state,
    std::shared_ptr<const std::vector<task::TaskEntries>> tasks, std::uint64_t walk,
    Choosing choosing) {
  auto job = [memory = choosing.memory, tasks = std::move(tasks), walk] {
    return memory->rings.choose(*tasks, walk);
  };
  std::vector<std::string> due;
  try {
    due = co_await rt::run_blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    // The daemon is ending.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    co_return;
  }
  start_ring_deliveries(executor, state, due);
}

}  // namespace

boost::asio::awaitable<void> sweep_tasks(boost::asio::any_io_executor executor,
                                         std::shared_ptr<DaemonState> state,
                                         std::shared_ptr<SweepMemory>& kept) {
  if (state->reaper) state->reaper->reap_children();
  if (!kept) kept = std::make_shared<SweepMemory>(state->setup.tasks_dir, state->setup.ring_config);
  std::shared_ptr<SweepMemory> memory = kept;
  auto job = [memory, timing = state->timing(), choosing = memory->choosing.busy()] {
    return sweep_job(*memory, timing, choosing);
  };
  Swept swept = co_await rt::run_blocking(std::move(job));
  if (!swept.listing) {
    log::warn(log::target::runtime, "inspection failed",
              {{"error", swept.listing.error().render()}});
    co_return;
  }
  if (!swept.lifetimes)
    log::warn(log::target::runtime, "inspection failed",
              {{"error", swept.lifetimes.error().render()}});
  // Starts (or, after a restart, resumes) the shipping workers that are due.
  start_ship_workers(executor, memory->ship, state->setup.tasks_dir, state->timing().ship,
                     swept.ship_due);
  if (swept.ring_due) {
    start_ring_deliveries(executor, state, *swept.ring_due);
  } else if (auto raised = memory->choosing.try_acquire()) {
    // Reading a history of ended tasks may take a while: the loop goes on.
    rt::start_detached(executor,
                       choose_rings(executor, state, std::move(swept.tasks), swept.walk,
                                    Choosing{memory, std::move(*raised)}),
                       "choosing rings failed");
  }
}

}  // namespace radu::daemon
