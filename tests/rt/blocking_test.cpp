/*
 * Tests run_blocking and the BlockingPool beneath it. Jobs given to run_blocking run on pool
 * threads while the scheduler thread keeps running other coroutines. Their values and exceptions
 * come back to the awaiting coroutine on the scheduler thread. A wait cut short by with_deadline
 * leaves the job to finish, and its result is destroyed on the scheduler thread. The pool tests
 * drive a BlockingPool service directly through submit, stats and stop, using a Gate to hold jobs
 * until the test opens it and eventually to poll for states reached on other threads.
 */
#include "rt/blocking.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using test_support::eventually_async;
using test_support::Gate;

// Runs detached on the scheduler, so the flag can only be raised if the scheduler keeps running
// coroutines after the awaiting one suspends.
asio::awaitable<void> raise_flag_soon(std::shared_ptr<std::atomic<bool>> flag) {
  co_await sleep(1ms);
  flag->store(true);
}

// job_thread and resumed_on let the test check that the job ran off the test thread and that the
// coroutine came back on it.
struct Observed {
  bool saw_flag = false;
  std::thread::id job_thread;
  std::thread::id resumed_on;
};

asio::awaitable<Observed> await_job_that_needs_the_scheduler() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto ex = co_await asio::this_coro::executor;
  start_detached(ex, raise_flag_soon(flag), "flag");
  // The job can only succeed if the scheduler thread keeps running other
  // coroutines while this one waits for it.
  auto job = [flag] {
    // Polls from inside the job; if the job held the scheduler thread, raise_flag_soon could not
    // run and seen would come back false.
    const bool seen = eventually([&] { return flag->load(); });
    return std::make_pair(seen, std::this_thread::get_id());
  };
  auto [seen, job_thread] = co_await run_blocking(std::move(job));
  co_return Observed{seen, job_thread, std::this_thread::get_id()};
}

TEST(RunBlocking, RunsOnThePoolWithoutBlockingTheScheduler) {
  Runtime rt = test_support::make_runtime();
  const Observed o = rt.run(await_job_that_needs_the_scheduler());
  EXPECT_TRUE(o.saw_flag);
  EXPECT_NE(o.job_thread, std::this_thread::get_id());
  // The test thread drives the runtime through rt.run, so an equal id means the coroutine resumed
  // there after the job.
  EXPECT_EQ(o.resumed_on, std::this_thread::get_id());
}

asio::awaitable<std::string> value_and_error() {
  auto make = [] { return std::string("from the pool"); };
  std::string value = co_await run_blocking(std::move(make));
  // The explicit int return type makes this a job with a value, and the thrown std::runtime_error
  // must reach the catch below unchanged.
  auto boom = []() -> int { throw std::runtime_error("job failed"); };
  try {
    co_await run_blocking(std::move(boom));
    co_return "no exception";
  } catch (const std::runtime_error& e) {
    co_return value + " / " + e.what();
  }
}

TEST(RunBlocking, BringsBackValuesAndExceptions) {
  Runtime rt = test_support::make_runtime();
  EXPECT_EQ(rt.run(value_and_error()), "from the pool / job failed");
}

asio::awaitable<bool> void_job_throws() {
  // A job returning void must also rethrow at the co_await, not only jobs with a value.
  auto boom = [] { throw std::logic_error("void job"); };
  try {
    co_await run_blocking(std::move(boom));
  } catch (const std::logic_error&) {
    co_return true;
  }
  co_return false;
}

TEST(RunBlocking, VoidJobsPropagateExceptions) {
  Runtime rt = test_support::make_runtime();
  EXPECT_TRUE(rt.run(void_job_throws()));
}

// Records the thread that destroys a live instance.
struct Probe {
  // Shared, so the record survives both the Probe and the job that made it.
  std::shared_ptr<std::atomic<std::thread::id>> destroyed_on;
  Probe(std::shared_ptr<std::atomic<std::thread::id>> d) : destroyed_on(std::move(d)) {}
  // The defaulted move empties the source's shared_ptr, so moved-from temporaries record nothing
  // and only the last live Probe writes the thread.
  Probe(Probe&& o) noexcept = default;
  ~Probe() {
    if (destroyed_on) destroyed_on->store(std::this_thread::get_id());
  }
};

struct AbandonedJob {
  bool timed_out = false;
  bool result_destroyed = false;
  std::thread::id destroyed_on;
};

asio::awaitable<AbandonedJob> abandon_a_job(std::shared_ptr<Gate> gate) {
  auto destroyed_on = std::make_shared<std::atomic<std::thread::id>>();
  auto job = [gate, destroyed_on] {
    // Blocks until the test opens the gate after the deadline, so the 10ms deadline always ends
    // the wait first.
    gate->wait();
    return Probe(destroyed_on);
  };
  auto raced = with_deadline(run_blocking(std::move(job)), 10ms);
  AbandonedJob out;
  // An empty result from with_deadline means the deadline, not the job, ended the wait.
  out.timed_out = !(co_await std::move(raced)).has_value();
  // The awaiting frame is gone; the job still runs and finishes later.
  gate->open();
  // Polled until the job's Probe has been destroyed, that is until the result nobody awaited has
  // been disposed of.
  auto destroyed = [&] { return destroyed_on->load() != std::thread::id(); };
  out.result_destroyed = co_await eventually_async(std::move(destroyed));
  out.destroyed_on = destroyed_on->load();
  co_return out;
}

TEST(RunBlocking, CancelledWaitLeavesTheJobToFinishSafely) {
  Runtime rt = test_support::make_runtime();
  const AbandonedJob a = rt.run(abandon_a_job(std::make_shared<Gate>()));
  EXPECT_TRUE(a.timed_out);
  EXPECT_TRUE(a.result_destroyed);
  // The orphaned result is disposed of on the scheduler thread.
  EXPECT_EQ(a.destroyed_on, std::this_thread::get_id());
}

TEST(BlockingPool, GrowsToTheCapQueuesTheRestAndIdleThreadsLeave) {
  asio::io_context ctx;
  // Ten jobs all blocked on the gate: four start on threads and 10 − 4 = 6 wait in the queue,
  // which the eventually below checks.
  auto& pool = asio::make_service<BlockingPool>(ctx, BlockingOptions{4, 50ms});
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(pool.submit([&] {
      gate.wait();
      ++done;
    }));
  EXPECT_TRUE(eventually([&] {
    auto s = pool.stats();
    return s.threads == 4 && s.queued == 6;
  }));
  EXPECT_EQ(pool.stats().threads, 4u);
  gate.open();
  EXPECT_TRUE(eventually([&] { return done.load() == 10; }));
  // With no work left, the threads go idle and the pool's thread count falls to 0.
  EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
}

// Submits the next link of a chain when destroyed, as a permit given back
// with a job lets the next job of a limit in.
struct NextLink {
  // Nulled in the moved-from object, so only the final instance held by the job submits the next
  // link.
  BlockingPool* pool;
  std::atomic<int>* ran;
  int left;
  NextLink(BlockingPool* p, std::atomic<int>* r, int l) : pool(p), ran(r), left(l) {}
  NextLink(NextLink&& other) noexcept
      : pool(std::exchange(other.pool, nullptr)), ran(other.ran), left(other.left) {}
  NextLink& operator=(NextLink&&) = delete;
  ~NextLink();
};

BlockingPool::Job chain_link(BlockingPool* pool, std::atomic<int>* ran, int left) {
  // Each link carries a NextLink with one less left. Starting at 50, the links carry 49 down to 0,
  // so 50 jobs run and 50 are submitted.
  return [next = NextLink(pool, ran, left - 1), ran] { ++*ran; };
}

NextLink::~NextLink() {
  // left reaching 0 ends the chain; the bool from submit is discarded.
  if (pool && left > 0) (void)pool->submit(chain_link(pool, ran, left));
}

// What a job holds is destroyed once its thread counts as idle: the job it
// lets in finds that thread, so a chain of them runs on one thread.
TEST(BlockingPool, AJobsCapturesGoOnceItsThreadIsIdle) {
  asio::io_context ctx;
  auto& pool = asio::make_service<BlockingPool>(ctx, BlockingOptions{8, 10s});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit(chain_link(&pool, &ran, 50)));
  ASSERT_TRUE(eventually([&] { return ran.load() == 50 && pool.stats().queued == 0; }));
  // One thread means every next link found the thread that ran the previous one already idle.
  EXPECT_EQ(pool.stats().threads, 1u);
  EXPECT_EQ(pool.stats().submitted, 50u);
}

TEST(BlockingPool, QueuedJobsRunInArrivalOrder) {
  asio::io_context ctx;
  // A single thread: the first job holds it at the gate while the other twenty queue, so they run
  // in the queue's order.
  auto& pool = asio::make_service<BlockingPool>(ctx, BlockingOptions{1, 10s});
  Gate gate;
  std::mutex m;
  std::vector<int> order;
  ASSERT_TRUE(pool.submit([&] { gate.wait(); }));
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(pool.submit([&, i] {
      std::lock_guard lock(m);
      order.push_back(i);
    }));
  gate.open();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return order.size() == 20;
  }));
  std::lock_guard lock(m);
  // Job i must be the i-th to run.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(BlockingPool, StopDropsQueuedJobsAndRefusesNewOnes) {
  asio::io_context ctx;
  auto& pool = asio::make_service<BlockingPool>(ctx, BlockingOptions{1, 10s});
  Gate gate;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    gate.wait();
    ++ran;
  }));
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  // Waits until the one thread is busy with the first job and the second job is queued, so stop
  // finds exactly one job to drop.
  ASSERT_TRUE(eventually([&] { return pool.stats().queued == 1 && pool.stats().idle == 0; }));
  std::thread opener([&] {
    // The queue empties only when stop() takes it: the one thread is busy.
    eventually([&] { return pool.stats().queued == 0; });
    gate.open();
  });
  pool.stop();  // waits for the running job, drops the queued one
  opener.join();
  // Only the first job ran; the queued one was dropped.
  EXPECT_EQ(ran.load(), 1);
  // After stop, submit returns false and the job never runs.
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
  EXPECT_EQ(pool.stats().threads, 0u);
}

}  // namespace
}  // namespace radu::rt
