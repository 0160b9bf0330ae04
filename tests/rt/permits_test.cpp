// The counting limit whose waits take several permits at once (strict FIFO,
// a large wait at the head holds back smaller ones) and the task set
// (ends in the order they happen, cancellation of what is left on drop).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "rt/permits.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "rt/time.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

// Builds a fresh runtime for each call and runs the coroutine to completion on it. A failed create
// becomes an exception, so the test fails instead of running nothing.
template <class T>
T run(asio::awaitable<T> main) {
  auto runtime = Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error().render());
  return runtime->run(std::move(main));
}

// Lets every posted wake-up run.
asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  // Each post puts this coroutine behind whatever is already queued, so wake-ups posted in between
  // get their turns. The count is fixed; it does not check that the queue is empty.
  for (int i = 0; i < 20; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// Waits for `count` permits, notes its name when granted, and keeps them
// until `hold` is released.
asio::awaitable<void> waiter(CountingLimit& limit, std::size_t count, std::string name,
                             std::vector<std::string>& granted,
                             std::shared_ptr<CountingLimit::Permits> keep) {
  auto permits = co_await limit.acquire(count);
  // The granted count is recorded with the name, so the test sees how many permits were actually
  // given, for example b:1.
  granted.push_back(name + ":" + std::to_string(permits.count()));
  *keep = std::move(permits);
}

TEST(CountingLimit, AWaitForManyAtTheHeadHoldsBackSmallerOnes) {
  auto result = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    CountingLimit limit(4);
    std::vector<std::string> granted;
    // With 3 of 4 permits held, 1 is free. That is enough for b, which wants 1, but not for a,
    // which wants 2 and queued first.
    auto held = co_await limit.acquire(3);
    auto a = std::make_shared<CountingLimit::Permits>();
    auto b = std::make_shared<CountingLimit::Permits>();
    asio::co_spawn(ex, waiter(limit, 2, "a", granted, a), asio::detached);
    asio::co_spawn(ex, waiter(limit, 1, "b", granted, b), asio::detached);
    co_await settle();
    granted.push_back("free:" + std::to_string(limit.available()));
    // Releasing 3 makes 4 free. a takes 2, then b takes 1, in queue order, which leaves 1 free.
    held.release();
    co_await settle();
    granted.push_back("free:" + std::to_string(limit.available()));
    a->release();
    b->release();
    // release gives the permits back at once, with no settle needed: free is 4 right away.
    granted.push_back("free:" + std::to_string(limit.available()));
    co_return granted;
  }());
  // b fits in the one free permit but waits behind a.
  EXPECT_EQ(result, (std::vector<std::string>{"free:1", "a:2", "b:1", "free:1", "free:4"}));
}

TEST(CountingLimit, ACancelledHeadLetsTheOthersThrough) {
  auto result = run([]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    CountingLimit limit(2);
    std::vector<std::string> granted;
    // With 1 of 2 permits held, a cannot fit, and it blocks b even though b would fit.
    auto held = co_await limit.acquire(1);
    auto a = std::make_shared<CountingLimit::Permits>();
    auto b = std::make_shared<CountingLimit::Permits>();
    asio::cancellation_signal cancel_a;
    asio::co_spawn(ex, waiter(limit, 2, "a", granted, a),
                   asio::bind_cancellation_slot(cancel_a.slot(), asio::detached));
    asio::co_spawn(ex, waiter(limit, 1, "b", granted, b), asio::detached);
    co_await settle();
    granted.push_back("waiting:" + std::to_string(limit.waiting()));
    // Terminal cancellation ends a's wait at the head of the queue. b is then granted the free
    // permit, and no waiter is left.
    cancel_a.emit(asio::cancellation_type::terminal);
    co_await settle();
    granted.push_back("waiting:" + std::to_string(limit.waiting()));
    co_return granted;
  }());
  EXPECT_EQ(result, (std::vector<std::string>{"waiting:2", "b:1", "waiting:0"}));
}

TEST(CountingLimit, AWaitForMoreThanTheTotalTakesAll) {
  auto count = run([]() -> asio::awaitable<std::size_t> {
    CountingLimit limit(3);
    auto permits = co_await limit.acquire(10);
    // A request for 10 out of 3 gets all 3 and leaves 0 available, so 3*10+0 = 30 checks both
    // numbers at once.
    co_return permits.count() * 10 + limit.available();
  }());
  EXPECT_EQ(count, 30u);
}

// Sets `*ended` when its frame goes, however it ends.
struct Mark {
  // The flag is shared so it outlives the coroutine frame and can still be read after the task set
  // is gone.
  std::shared_ptr<bool> ended;
  ~Mark() { *ended = true; }
};

asio::awaitable<int> sleeper(std::shared_ptr<bool> ended) {
  Mark mark{ended};
  // The hour-long sleep never ends within the test, so only cancellation can destroy the frame and
  // run ~Mark.
  co_await sleep(1h);
  co_return 1;
}
asio::awaitable<int> value_after(Duration pause, int value) {
  co_await sleep(pause);
  co_return value;
}
asio::awaitable<int> thrower() {
  co_await sleep(1ms);
  throw std::runtime_error("boom");
}

TEST(TaskSet, EndsInOrderAndDropCancelsTheRest) {
  auto ended = std::make_shared<bool>(false);
  auto seen = run([](std::shared_ptr<bool> ended) -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> seen;
    {
      TaskSet<int> tasks(ex);
      tasks.spawn(sleeper(ended));
      tasks.spawn(value_after(20ms, 7));
      tasks.spawn(thrower());
      // Only two ends are taken: the throw after 1ms, then 7 after 20ms. The sleeper is left
      // pending.
      for (int i = 0; i < 2; ++i) {
        auto end = co_await tasks.next();
        if (!end) break;
        // A task's exception is carried in error rather than thrown from next(), so one failed
        // task does not end the loop.
        if (end->error) {
          try {
            std::rethrow_exception(end->error);
          } catch (const std::exception& e) {
            seen.push_back(std::string("error:") + e.what());
          }
        } else {
          seen.push_back("value:" + std::to_string(*end->value));
        }
      }
      seen.push_back("pending:" + std::to_string(tasks.pending()));
    }
    // The task set was destroyed at the end of the block. Settling lets the sleeper's cancellation
    // run, so its Mark has set the flag before it is read.
    co_await settle();
    seen.push_back(*ended ? "sleeper ended" : "sleeper still running");
    co_return seen;
  }(ended));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"error:boom", "value:7", "pending:1", "sleeper ended"}));
}

}  // namespace
}  // namespace radu::rt
