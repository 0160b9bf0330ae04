// Running a program to its end and collecting its standard output, under a
// time limit, in a process whose children a Reaper collects (the daemon).
// The coroutine never blocks the scheduler thread: it reads the pipe without
// blocking and takes the child's status from the Reaper.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "rt/process.hpp"
#include "rt/reaper.hpp"
#include "rt/time.hpp"

namespace radu::rt {

namespace asio = boost::asio;

struct Collected {
  ChildStatus status;
  std::string output;      // standard output, up to max_output bytes
  bool timed_out = false;  // the time limit passed and the child was killed
  bool truncated = false;  // more output came than max_output; the rest was read and dropped
};

struct CollectLimits {
  Duration time_limit;
  // How often the pipe is drained and the children are reaped while waiting.
  Duration poll = std::chrono::milliseconds(20);
  std::size_t max_output = std::size_t{16} << 20;
};

// Runs a program to its end under a time limit and collects its standard
// output (stdout_mode is replaced by a pipe). At every poll it drains the
// pipe (so a child that writes more than a pipe holds is not taken for one
// that hangs) and calls reaper.reap_children() itself, so it works while
// the caller's loop, which would otherwise reap on SIGCHLD, is busy
// awaiting this. When the limit passes, the child is killed with SIGKILL
// (its whole process group too when it leads one) and awaited. Collection
// stops when the child exits, even if a grandchild keeps the pipe open;
// what is already in the pipe is still read. A failure to start is the
// spawn error; a failed read of the pipe or a failed Reaper::wait is the
// error too, and the child is then killed.
//
// Cancellation throws operation_aborted like every other await of this kit;
// the child is then killed and the reaper forgets it.
asio::awaitable<Result<Collected>> run_collect(SpawnOptions options, Reaper& reaper,
                                               CollectLimits limits);

}  // namespace radu::rt
