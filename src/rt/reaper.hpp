// The reaper: the one place in the daemon that collects exited children,
// with waitpid(-1, WNOHANG) whenever SIGCHLD arrives. A component that needs
// the status of its own child registers the pid right after spawning it
// (expect()) and then awaits wait(pid), or, on a blocking-pool thread, calls
// wait_blocking(pid). Nothing else in the daemon calls waitpid.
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
  // Wakes pending waiters (blocking ones fail with an error, suspended
  // coroutines with operation_aborted, posted to their executors) and waits
  // until blocking waiters have left. Destroy the Reaper before the Runtime
  // whose coroutines wait on it.
  ~Reaper();
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // Registers interest in a child: its status is kept until wait() or
  // wait_blocking() takes it. Call right after spawning.
  void expect(pid_t pid);
  // Withdraws interest; a status already collected for pid is dropped.
  void forget(pid_t pid);

  // Collects every child that has exited, without blocking, and hands each
  // status to its waiter (or keeps it). Statuses of children nobody
  // registered are kept too, until asked for, but only the latest 1024 of
  // them. Returns how many children were collected. Any thread; normally the
  // scheduler thread on SIGCHLD.
  std::size_t reap_children();

  // Reaps on every SIGCHLD until cancelled (and once at the start, for
  // children that ended before the signal handler was in place). Spawn it
  // on the scheduler thread before starting children.
  asio::awaitable<void> watch_sigchld();

  // The final status of `pid` (registering it if needed). Fails if another
  // waiter already waits for the same pid. Cancellation throws
  // system_error(operation_aborted); the pid stays registered, so a later
  // wait() still gets the status.
  asio::awaitable<Result<ChildStatus>> wait(pid_t pid);

  // The same for a thread other than the scheduler thread (a blocking-pool
  // job); blocks until reap_children() has collected the child. Never call
  // it on the scheduler thread: reaping happens there.
  Result<ChildStatus> wait_blocking(pid_t pid);

  // wait_blocking as a ChildWaiter, e.g. for run_collect().
  ChildWaiter blocking_waiter();

  // Threads currently inside wait_blocking().
  std::size_t blocking_waiters() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Blocks until the child `pid` of this process ends and returns its status
// (waitpid on that pid, EINTR retried). For processes without a Reaper.
Result<ChildStatus> wait_for_child(pid_t pid);

}  // namespace radu::rt
