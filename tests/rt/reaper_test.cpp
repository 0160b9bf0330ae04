/*
 * Tests child reaping. decode_wait_status turns raw wait statuses into WaitEvent and, for ended
 * children, a final ChildStatus. The Reaper gathers statuses with reap_children and hands them to
 * coroutines waiting on a pid. A status reaped before anyone asked is kept for a later wait, and a
 * cancelled wait leaves the pid registered. The SIGCHLD flag setup and the blocking wait_for_child
 * are covered too. Children run /bin/sh through spawn_process, and a test_support coroutine calls
 * reap_children on each SIGCHLD.
 */
#include "rt/reaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

// Each raw status is built with the wait macros; stopped and continued children are still alive,
// so they have no final status.
TEST(DecodeWaitStatus, AllKinds) {
  struct Case {
    const char* name;
    int raw;
    WaitEvent::Kind kind;
    int code;
    int signal;
    bool core;
    std::optional<ChildStatus> final_status;
  };
  const Case cases[] = {
      {"exit 0", W_EXITCODE(0, 0), WaitEvent::Kind::Exited, 0, 0, false, ChildStatus::exited(0)},
      {"exit 3", W_EXITCODE(3, 0), WaitEvent::Kind::Exited, 3, 0, false, ChildStatus::exited(3)},
      {"killed", W_EXITCODE(0, SIGKILL), WaitEvent::Kind::Signaled, 0, SIGKILL, false,
       ChildStatus::killed(SIGKILL)},
      {"core", W_EXITCODE(0, SIGSEGV) | WCOREFLAG, WaitEvent::Kind::Signaled, 0, SIGSEGV, true,
       ChildStatus::killed(SIGSEGV, true)},
      {"stopped", W_STOPCODE(SIGTSTP), WaitEvent::Kind::Stopped, 0, SIGTSTP, false, std::nullopt},
      {"continued", __W_CONTINUED, WaitEvent::Kind::Continued, 0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const WaitEvent e = decode_wait_status(c.raw);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.signal, c.signal);
    EXPECT_EQ(e.core_dumped, c.core);
    EXPECT_EQ(e.final_status(), c.final_status);
  }
  EXPECT_EQ(ChildStatus::exited(3).describe(), "exited with code 3");
  EXPECT_EQ(ChildStatus::killed(11, true).describe(), "killed by signal 11 (core dumped)");
}

// Throws with the rendered spawn error and returns the child's pid.
pid_t start(const char* script) {
  auto child = spawn_process({.program = "/bin/sh", .argv = {"sh", "-c", script}});
  if (!child) throw std::runtime_error(child.error().render());
  return child->pid;
}

// Waits, without reaping, until the child has ended.
void await_exit(pid_t pid) {
  // A pidfd becomes readable when the process ends, so poll (up to 60 s) waits for the exit
  // without reaping and leaves the zombie for reap_children.
  auto fd = open_pidfd(pid);
  ASSERT_TRUE(fd);
  pollfd p{fd->get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
}

struct Statuses {
  Result<ChildStatus> exited;
  Result<ChildStatus> signaled;
};

asio::awaitable<Statuses> wait_both(Reaper* reaper, pid_t exits, pid_t sleeps) {
  auto ex = co_await asio::this_coro::executor;
  // The reaper loop starts before the kill so the SIGCHLD is handled; the order of the waits does
  // not matter because reaped statuses are stored.
  start_detached(ex, test_support::reap_on_sigchld(reaper), "reaper");
  ::kill(sleeps, SIGTERM);
  auto exited = co_await reaper->wait(exits);
  auto signaled = co_await reaper->wait(sleeps);
  co_return Statuses{std::move(exited), std::move(signaled)};
}

TEST(Reaper, HandsRegisteredChildrenTheirStatusOnSigchld) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  const pid_t exits = start("exit 3");
  reaper.expect(exits);
  // exec makes sleep replace the shell, so SIGTERM hits the process the pid names and the status
  // is killed(SIGTERM).
  const pid_t sleeps = start("exec sleep 1000");
  reaper.expect(sleeps);
  const Statuses s = rt.run(wait_both(&reaper, exits, sleeps));
  EXPECT_EQ(s.exited, ChildStatus::exited(3));
  EXPECT_EQ(s.signaled, ChildStatus::killed(SIGTERM));
}

TEST(RestartCallsAfterSigchld, AddsTheFlagsAndKeepsAsiosHandler) {
  asio::io_context ctx;
  asio::signal_set signals(ctx, SIGCHLD);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
  // What the call is for: Asio installs its handler without the flags.
  ASSERT_FALSE(before.sa_flags & SA_RESTART);
  ASSERT_FALSE(before.sa_flags & SA_NOCLDSTOP);

  restart_calls_after_sigchld();
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &after), 0);
  EXPECT_TRUE(after.sa_flags & SA_RESTART);
  EXPECT_TRUE(after.sa_flags & SA_NOCLDSTOP);
  EXPECT_NE(after.sa_handler, SIG_DFL);
  // Only the flags change; the handler Asio installed stays the same.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

asio::awaitable<Result<ChildStatus>> wait_for(Reaper* reaper, pid_t pid) {
  co_return co_await reaper->wait(pid);
}

TEST(Reaper, KeepsAStatusCollectedBeforeAnyoneAsked) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  const pid_t pid = start("exit 5");  // never registered
  await_exit(pid);
  // Reaps the one ended child; the second call finds no children and returns 0.
  EXPECT_EQ(reaper.reap_children(), 1u);
  EXPECT_EQ(reaper.reap_children(), 0u);  // no children left: ECHILD, quietly
  // The status stored by the earlier reap is returned without any SIGCHLD handling.
  EXPECT_EQ(rt.run(wait_for(&reaper, pid)), ChildStatus::exited(5));
}

asio::awaitable<std::pair<bool, Result<ChildStatus>>> wait_with_deadline_then_again(Reaper* reaper,
                                                                                    pid_t pid) {
  auto first = with_deadline(wait_for(reaper, pid), 5ms);
  // has_value is false when the deadline cancelled the wait; the later wait still gets the SIGKILL
  // status, which shows the pid stayed registered.
  const bool first_finished = (co_await std::move(first)).has_value();
  ::kill(pid, SIGKILL);
  co_return std::make_pair(first_finished, co_await reaper->wait(pid));
}

TEST(Reaper, CancelledWaitKeepsTheChildRegistered) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  const pid_t pid = start("exec sleep 1000");
  reaper.expect(pid);
  start_detached(rt.executor(), test_support::reap_on_sigchld(&reaper), "reaper");
  auto [first_finished, status] = rt.run(wait_with_deadline_then_again(&reaper, pid));
  EXPECT_FALSE(first_finished);
  EXPECT_EQ(status, ChildStatus::killed(SIGKILL));
}

asio::awaitable<void> wait_and_drop(Reaper* reaper, pid_t pid) { co_await reaper->wait(pid); }

asio::awaitable<Result<ChildStatus>> second_waiter(Reaper* reaper, pid_t pid) {
  auto ex = co_await asio::this_coro::executor;
  start_detached(ex, wait_and_drop(reaper, pid), "first waiter");
  co_await sleep(1ms);
  // Returns an error Result at once instead of waiting. No reaper loop runs here, so the child
  // stays unreaped until wait_for_child collects it.
  auto second = co_await reaper->wait(pid);
  ::kill(pid, SIGKILL);
  co_await sleep(1ms);
  co_return second;
}

TEST(Reaper, RefusesASecondWaiterForTheSamePid) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  const pid_t pid = start("exec sleep 1000");
  reaper.expect(pid);
  auto second = rt.run(second_waiter(&reaper, pid));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().render(),
            "process " + std::to_string(pid) + " is already being waited for");
  EXPECT_EQ(wait_for_child(pid), ChildStatus::killed(SIGKILL));
}

TEST(WaitForChild, ReturnsTheStatusOfOneChild) {
  EXPECT_EQ(wait_for_child(start("exit 7")), ChildStatus::exited(7));
  // The shell sends SIGUSR1 to itself.
  EXPECT_EQ(wait_for_child(start("kill -USR1 $$")), ChildStatus::killed(SIGUSR1));
  // The test process is not its own child, so the wait fails with ECHILD.
  auto none = wait_for_child(::getpid());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_os(ECHILD));
}

}  // namespace
}  // namespace radu::rt
