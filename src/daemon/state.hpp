// What the daemon's loop shares with its connection tasks: the paths every
// request needs, the in-flight counter, the one-round flag for sync, the
// hand-back queue of re-exec connections, and the sync round to run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/records.hpp"
#include "rt/guards.hpp"
#include "rt/queue.hpp"
#include "rt/reaper.hpp"

namespace radu::daemon {

// Runs one sync round and answers its result object or an error answer that
// the round built itself.
using SyncRoundFn = std::function<boost::asio::awaitable<nlohmann::json>(cli::Direction, nlohmann::json plan)>;

struct DaemonState {
  std::string tasks_dir;
  std::string ring_config;
  // Connection tasks holding a request; a re-exec waits for it to reach zero.
  rt::InFlight in_flight;
  // Admits one sync round at a time.
  rt::OneRoundFlag sync_round;
  // Descriptors of connections that asked for a re-exec, for the loop.
  rt::Queue<int> hand_back;
  // The executable the supervisor children run ("/proc/self/exe": the image
  // that is running, even after the file at its path was replaced).
  std::string worker_executable = "/proc/self/exe";
  // The program name recorded at start-up, passed to supervisor children.
  std::string program_name;
  SyncRoundFn run_sync_round;
  // The one collector of exited children (owned by the serve command).
  rt::Reaper* reaper = nullptr;
};

// The round of a daemon without sync support.
boost::asio::awaitable<nlohmann::json> sync_unavailable(cli::Direction, nlohmann::json);

}  // namespace radu::daemon
