// The reaper: the one place in the daemon that collects exited children,
// with waitpid(-1, WNOHANG) whenever the daemon's loop sees SIGCHLD (it owns
// the asio::signal_set and calls reap_children()). A component that needs
// the status of its own child registers the pid right after spawning it
// (expect()) and then awaits wait(pid). Nothing else in the daemon calls
// waitpid.
//
// A process that does not run a Reaper (e.g. a supervisor process with its
// single child) uses wait_for_child() instead. A process uses one of the two,
// never both: a Reaper would steal the statuses wait_for_child waits for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "rt/process.hpp"

namespace radu::rt {

namespace asio = boost::asio;

class Reaper {
 public:
  Reaper();
  // Wakes pending waiters with operation_aborted, posted to their
  // executors. Destroy the Reaper before the Runtime whose coroutines wait on
  // it.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Registers interest in a child: its status is kept until wait() takes
  // it. Call right after spawning.
  void expect(pid_t pid);
  // Withdraws interest; a status already collected for pid is dropped.
  void forget(pid_t pid);

  // Collects every child that has exited, without blocking, and hands each
  // status to its waiter (or keeps it). Statuses of children nobody
  // registered are kept too, until asked for, but only the latest 1024 of
  // them. Returns how many children were collected. Any thread; normally the
  // scheduler thread on SIGCHLD.
  std::size_t reap_children();

  // The final status of `pid` (registering it if needed). Fails if another
  // waiter already waits for the same pid. Cancellation throws
  // system_error(operation_aborted); the pid stays registered, so a later
  // wait() still gets the status.
  asio::awaitable<Result<ChildStatus>> wait(pid_t pid);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Adds SA_RESTART and SA_NOCLDSTOP to the SIGCHLD handler that an
// asio::signal_set installed (Asio installs it without them): a child's
// exit then does not interrupt blocking calls on other threads with EINTR,
// and a stopped child wakes nobody. Call after creating the signal_set.
void restart_calls_after_sigchld();

// Blocks until the child `pid` of this process ends and returns its status
// (waitpid on that pid, EINTR retried). For processes without a Reaper.
Result<ChildStatus> wait_for_child(pid_t pid);

}  // namespace radu::rt
