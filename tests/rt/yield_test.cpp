#include "rt/yield.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "rt/task_handle.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using test_support::kSoon;

// Spins until `*stop` is set, yielding once per pass and nothing else.
asio::awaitable<void> spin_until(const bool* stop, int* passes) {
  while (!*stop) {
    ++*passes;
    co_await yield_now();
  }
}

asio::awaitable<void> set_flag(bool* flag) {
  *flag = true;
  co_return;
}

// A loop that never waits for anything else still lets the task that ends
// it run: without the yield the scheduler would never get to it.
TEST(YieldNow, ALoopThatOnlyYieldsLetsOtherTasksRun) {
  Runtime rt = test_support::make_runtime();
  bool stop = false;
  int passes = 0;
  auto body = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto spinner = TaskHandle::spawn(ex, spin_until(&stop, &passes));
    auto stopper = TaskHandle::spawn(ex, set_flag(&stop));
    co_return co_await with_deadline(spinner.wait(), kSoon) && stopper.is_finished();
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  EXPECT_TRUE(stop);
  EXPECT_GE(passes, 1);
}

// An abort of a task that spins on yields ends it at its next yield.
TEST(YieldNow, AnAbortEndsASpinningTask) {
  Runtime rt = test_support::make_runtime();
  const bool never = false;
  int passes = 0;
  auto body = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto spinner = TaskHandle::spawn(ex, spin_until(&never, &passes));
    co_await yield_now();
    co_await yield_now();
    spinner.abort();
    co_return co_await with_deadline(spinner.wait(), kSoon) && spinner.is_finished();
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  EXPECT_GE(passes, 1);
}

}  // namespace
}  // namespace radu::rt
