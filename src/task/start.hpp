// The `start` operation: checks a start request, reserves the id by creating
// <id>.log exclusively, writes <id>.request (and <id>.ship), starts the
// supervisor child in a new session and waits until it reports the running
// process in <id>.meta, or its launch error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "wire/records.hpp"
#include "rt/guards.hpp"
#include "task/timing.hpp"

namespace radu::task {

// The largest lifetime whose count of milliseconds fits in 64 bits.
inline constexpr std::uint64_t kMaxLifetimeSecs = 18446744073709551ull;

// What starting a task needs of the daemon.
struct Context {
  std::string tasks_dir;
  std::string ring_config;
  // The executable the supervisor children run ("/proc/self/exe": the image
  // that is running, even after the file at its path was replaced).
  std::string worker_executable = "/proc/self/exe";
  // The program name recorded at start-up, passed to supervisor children.
  std::string program_name;
  Timing timing;
  // The daemon's count of requests in flight (a re-exec waits for it to
  // reach zero). A blocking job that writes records holds a unit of it
  // until it returns, also when its request's deadline passed first.
  rt::InFlight* in_flight = nullptr;

  rt::InFlightGuard hold_in_flight() const {
    return in_flight ? in_flight->enter() : rt::InFlightGuard();
  }
};

// The supervisor child's arguments (program name first).
std::vector<std::string> worker_command(const std::string& program_name,
                                        const std::string& tasks_dir, const std::string& id,
                                        const std::string& ring_config);

// Answers {"id","pgid","pid"} once the task runs.
boost::asio::awaitable<Result<nlohmann::json>> start_task(wire::task::Start request,
                                                          std::shared_ptr<const Context> setup);

}  // namespace radu::task
