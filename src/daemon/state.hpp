// What the daemon's loop shares with its connection tasks: what starting and
// answering tasks needs (with the timings), the in-flight counter, the
// one-round flag for sync, the hand-back queue of re-exec connections, and
// the sync round to run.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "wire/protocol.hpp"
#include "rt/guards.hpp"
#include "rt/queue.hpp"
#include "rt/reaper.hpp"
#include "rt/semaphore.hpp"
#include "task/start.hpp"

namespace radu::daemon {

// The most ring deliveries that run at once; the others wait their turn in
// order. Each holds a blocking thread for up to three attempts of 5 s, and
// each task is rung once, so a few keep up with any rate of task ends.
inline constexpr std::size_t kRingDeliveries = 4;

// Runs one sync round, whose plan is still its text in the request line, and
// answers its result object or an error answer that the round built itself.
using SyncRoundFn =
    std::function<boost::asio::awaitable<nlohmann::json>(wire::PendingSync request)>;

struct DaemonState {
  // The tasks directory, the supervisor child's command and every timing.
  task::Context setup;
  // Connection tasks holding a request; a re-exec waits for it to reach zero.
  rt::InFlight in_flight;
  // Admits one sync round at a time.
  rt::OneRoundFlag sync_round;
  // Descriptors of connections that asked for a re-exec, for the loop.
  rt::Queue<UniqueFd> hand_back;
  SyncRoundFn run_sync_round;
  // The one collector of exited children (owned by the serve command).
  rt::Reaper* reaper = nullptr;
  // The home directory of the daemon's user (from the user database): the
  // login refresh keeps the credentials under it.
  std::string user_home;
  // Tasks whose ring delivery job still waits or runs; the sweep starts no
  // second one for them. Touched on the scheduler thread only.
  std::set<std::string> rings_in_flight;
  // Ring deliveries running on the blocking pool, at most kRingDeliveries.
  rt::Semaphore ring_permits{kRingDeliveries};
  // A login refresh job still runs: the next tick is skipped, since two
  // refreshes would write through the same temporary file.
  bool login_running = false;

  const task::Timing& timing() const { return setup.timing; }
};

}  // namespace radu::daemon
