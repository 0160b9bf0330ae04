/*
 * Tests Runtime::run. It returns the coroutine's value, rethrows an exception that escapes it, and
 * completes void coroutines. It keeps running while main awaits a push from a foreign thread. One
 * Runtime serves several runs in turn, and detached coroutines started on rt.executor() advance
 * during each later run.
 */
#include "rt/runtime.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rt/queue.hpp"
#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> add_after_sleep(int a, int b) {
  co_await sleep(1ms);
  co_return a + b;
}

asio::awaitable<std::string> throws_after_sleep() {
  co_await sleep(1ms);
  throw std::runtime_error("main failed");
}

asio::awaitable<void> set_after_sleep(bool* flag) {
  co_await sleep(1ms);
  *flag = true;
}

asio::awaitable<std::optional<int>> pop_one(Queue<int>* q) { co_return co_await q->pop(); }

// Never ends; it counts only while some run is in progress.
asio::awaitable<void> count_forever(int* ticks) {
  for (;;) {
    ++*ticks;
    co_await sleep(1ms);
  }
}

TEST(Runtime, RunReturnsTheCoroutinesValue) {
  Runtime rt = test_support::make_runtime();
  EXPECT_EQ(rt.run(add_after_sleep(2, 3)), 5);
  // The same runtime runs further coroutines.
  EXPECT_EQ(rt.run(add_after_sleep(10, 20)), 30);
}

TEST(Runtime, RunRethrowsAnEscapingException) {
  Runtime rt = test_support::make_runtime();
  try {
    rt.run(throws_after_sleep());
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "main failed");
  }
}

TEST(Runtime, RunOfVoidCoroutineCompletes) {
  Runtime rt = test_support::make_runtime();
  bool flag = false;
  rt.run(set_after_sleep(&flag));
  EXPECT_TRUE(flag);
}

TEST(Runtime, MainWaitingOnAnotherThreadDoesNotEndRunEarly) {
  // Nothing is queued on the io_context while main waits for a push that
  // comes from a foreign thread; run() must keep waiting anyway.
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    // The push comes from a thread outside the runtime while main is suspended in pop.
    q.push(42);
  });
  EXPECT_EQ(rt.run(pop_one(&q)), std::optional<int>(42));
  producer.join();
}

TEST(Runtime, DetachedCoroutinesContinueAcrossRuns) {
  Runtime rt = test_support::make_runtime();
  int ticks = 0;
  start_detached(rt.executor(), count_forever(&ticks), "ticker");
  rt.run(sleep(5ms));
  const int after_first = ticks;
  // A positive count shows the detached ticker ran during the first run; the next check shows it
  // went on in the second.
  EXPECT_GT(after_first, 0);
  rt.run(sleep(5ms));
  EXPECT_GT(ticks, after_first);
}

}  // namespace
}  // namespace radu::rt
