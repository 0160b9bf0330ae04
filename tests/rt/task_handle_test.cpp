/*
 * Tests TaskHandle. spawn starts a coroutine on an executor and returns a handle whose copies
 * share the task. wait finishes when the task ends, and is_finished reports it. abort cancels the
 * task at its current await, even before its first step or when called from another thread. A
 * cancellation is not logged, even when an awaitable operator wraps it, while an escaping
 * exception is logged with the handle's text. gated and Trace record how far the task got.
 */
#include "rt/task_handle.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "rt/stop_signal.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;

struct Trace {
  bool started = false;
  bool reached_end = false;
  bool saw_abort = false;
};

// Waits on `gate`, then sleeps a little; records how it went.
asio::awaitable<void> gated(StopSignal* gate, Trace* trace) {
  // Set before the first await, so an abort that lands before the first step leaves it false.
  trace->started = true;
  try {
    co_await gate->wait();
    co_await sleep(1ms);
    trace->reached_end = true;
  } catch (const boost::system::system_error& e) {
    // Records that the abort reached the wait as operation_aborted, then rethrows so the task ends
    // with that error.
    trace->saw_abort = e.code() == asio::error::operation_aborted;
    throw;
  }
}

TEST(TaskHandle, RunsToItsEndAndWaitReturnsThen) {
  Runtime rt = test_support::make_runtime();
  StopSignal gate;
  Trace trace;
  auto body = [&]() -> asio::awaitable<bool> {
    auto task = TaskHandle::spawn(co_await asio::this_coro::executor, gated(&gate, &trace));
    EXPECT_FALSE(task.is_finished());
    co_await sleep(2ms);
    EXPECT_TRUE(trace.started);
    EXPECT_FALSE(task.is_finished());  // waits at the gate
    gate.raise();
    // Once the gate opens, the task must end within kSoon, and the handle must then report
    // finished.
    co_return co_await with_deadline(task.wait(), kSoon) && task.is_finished();
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  EXPECT_TRUE(trace.reached_end);
  EXPECT_FALSE(trace.saw_abort);
}

TEST(TaskHandle, AbortEndsTheTaskAtItsWait) {
  Runtime rt = test_support::make_runtime();
  StopSignal gate;
  Trace trace;
  {
    test_support::LogCapture logs;
    auto body = [&]() -> asio::awaitable<bool> {
      auto task = TaskHandle::spawn(co_await asio::this_coro::executor, gated(&gate, &trace));
      auto copy = task;  // copies share the task
      co_await sleep(2ms);
      copy.abort();
      const bool ended = co_await with_deadline(task.wait(), kSoon);
      // An abort after the task has ended has no effect; both handles still report finished.
      task.abort();  // after the end: nothing happens
      co_return ended&& task.is_finished() && copy.is_finished();
    };
    auto run = body();
    EXPECT_TRUE(rt.run(std::move(run)));
    EXPECT_TRUE(trace.saw_abort);
    EXPECT_FALSE(trace.reached_end);
    // The aborted task ended with operation_aborted, and nothing was logged.
    EXPECT_TRUE(logs.lines().empty());  // a cancellation is no failure
  }
}

// Waits on two gates at once through an awaitable operator: an abort fails
// both waits, and the operator reports them wrapped together.
asio::awaitable<void> gated_either(StopSignal* first, StopSignal* second) {
  using namespace asio::experimental::awaitable_operators;
  auto one = first->wait();
  auto other = second->wait();
  // An abort fails both waits, and the operator reports the two errors together; TaskHandle still
  // treats that as a cancellation.
  co_await (std::move(one) || std::move(other));
}

TEST(TaskHandle, AnAbortThroughAwaitableOperatorsIsNoFailure) {
  Runtime rt = test_support::make_runtime();
  StopSignal first;
  StopSignal second;
  test_support::LogCapture logs;
  auto body = [&]() -> asio::awaitable<bool> {
    auto task = TaskHandle::spawn(co_await asio::this_coro::executor, gated_either(&first, &second),
                                  "pump failed");
    co_await sleep(2ms);
    task.abort();
    co_return co_await with_deadline(task.wait(), kSoon) && task.is_finished();
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(TaskHandle, AnAbortBeforeTheFirstStepSkipsTheTask) {
  Runtime rt = test_support::make_runtime();
  StopSignal gate;
  Trace trace;
  auto body = [&]() -> asio::awaitable<bool> {
    auto task = TaskHandle::spawn(co_await asio::this_coro::executor, gated(&gate, &trace));
    // Aborted before the task first runs, so gated never sets started.
    task.abort();  // the task has not run yet
    co_return co_await with_deadline(task.wait(), kSoon);
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  EXPECT_FALSE(trace.started);
}

TEST(TaskHandle, AbortFromAnotherThreadIsDeliveredOnTheExecutor) {
  Runtime rt = test_support::make_runtime();
  StopSignal gate;
  Trace trace;
  TaskHandle task;
  // A default handle counts as finished, and abort on it does nothing.
  EXPECT_TRUE(task.is_finished());  // an empty handle
  task.abort();
  auto body = [&]() -> asio::awaitable<bool> {
    task = TaskHandle::spawn(co_await asio::this_coro::executor, gated(&gate, &trace));
    co_await sleep(2ms);
    // abort is called from a foreign thread; the cancellation must still reach the task's wait,
    // which sets saw_abort.
    std::thread other([&] { task.abort(); });
    other.join();
    co_return co_await with_deadline(task.wait(), kSoon);
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  EXPECT_TRUE(trace.saw_abort);
}

asio::awaitable<void> throws_at_once() {
  co_await sleep(1ms);
  throw std::runtime_error("broken pump");
}

TEST(TaskHandle, AFailureIsLoggedWithTheHandlesText) {
  Runtime rt = test_support::make_runtime();
  test_support::LogCapture logs;
  auto body = [&]() -> asio::awaitable<bool> {
    auto task =
        TaskHandle::spawn(co_await asio::this_coro::executor, throws_at_once(), "pump failed");
    co_return co_await with_deadline(task.wait(), kSoon);
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pump failed"), std::string::npos);
  EXPECT_NE(lines[0].find("broken pump"), std::string::npos);
}

}  // namespace
}  // namespace radu::rt
