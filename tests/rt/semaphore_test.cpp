/*
 * Tests Semaphore. acquire suspends until a permit is free and yields a Permit that gives it back
 * when released or destroyed. Waiters are served in arrival order, a cancelled waiter leaves the
 * queue, and a permit granted to a waiter cancelled before it resumes returns to the semaphore.
 * Release posts the wake-up rather than resuming inline and can come from another thread. Tally
 * records the grant order and the peak number of holders.
 */
#include "rt/semaphore.hpp"

#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

struct Tally {
  std::vector<int> order;  // who got a permit, in turn
  int holding = 0;
  int most = 0;
  int done = 0;
};

// The permit lives until the coroutine ends, so the holder keeps it for 2 ms and later takers must
// queue.
asio::awaitable<void> take_and_hold(Semaphore* s, Tally* t, int who) {
  Semaphore::Permit permit = co_await s->acquire();
  t->order.push_back(who);
  // most keeps the peak of holding.
  t->most = std::max(t->most, ++t->holding);
  co_await sleep(2ms);
  --t->holding;
  ++t->done;
}

asio::awaitable<void> until_done(Tally* t, int count) {
  while (t->done < count) co_await sleep(1ms);
}

TEST(Semaphore, ServesWaitersInOrderAndNeverMoreThanItsPermits) {
  Runtime rt = test_support::make_runtime();
  Semaphore s(2);
  Tally t;
  // All seven takers queue before run starts; with 2 permits, order 0..6 proves FIFO service and
  // most == 2 proves the limit.
  for (int i = 0; i < 7; ++i) start_detached(rt.executor(), take_and_hold(&s, &t, i), "taker");
  rt.run(until_done(&t, 7));
  EXPECT_EQ(t.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(t.most, 2);
  EXPECT_EQ(s.available(), 2u);
  EXPECT_EQ(s.waiting(), 0u);
}

// The permit, if one was acquired, is destroyed on return, so the semaphore gets it back at once.
asio::awaitable<bool> acquire_within(Semaphore* s, Duration limit) {
  auto got = co_await with_deadline(s->acquire(), limit);
  co_return got.has_value();
}

asio::awaitable<std::vector<int>> cancelled_waiter_leaves_the_queue(Semaphore* s) {
  std::vector<int> got;
  // Takes the only permit of Semaphore(1), so the waits below must queue.
  std::optional<Semaphore::Permit> held = s->try_acquire();
  // The first waiter gives up; the second must get the permit when it is
  // given back.
  EXPECT_FALSE(co_await acquire_within(s, 5ms));
  auto second = [](Semaphore* s, std::vector<int>* got) -> asio::awaitable<void> {
    Semaphore::Permit p = co_await s->acquire();
    got->push_back(2);
  };
  start_detached(co_await asio::this_coro::executor, second(s, &got), "second");
  co_await sleep(1ms);
  // Only the second waiter is queued: the timed-out first one has removed itself.
  EXPECT_EQ(s->waiting(), 1u);
  // The freed permit goes to the second waiter, which records 2 and drops the permit, leaving 1
  // available.
  held.reset();
  co_await sleep(5ms);
  co_return got;
}

TEST(Semaphore, CancelledWaitLeavesTheQueue) {
  Runtime rt = test_support::make_runtime();
  Semaphore s(1);
  EXPECT_EQ(rt.run(cancelled_waiter_leaves_the_queue(&s)), std::vector<int>{2});
  EXPECT_EQ(s.available(), 1u);
}

asio::awaitable<void> acquire_and_keep(Semaphore* s, bool* got) {
  Semaphore::Permit permit = co_await s->acquire();
  *got = true;
}

// The permit is handed to a waiter whose cancellation arrives before it
// resumes: the permit must come back, not be lost with the waiter.
asio::awaitable<bool> grant_then_cancel(Semaphore* s) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Semaphore::Permit> held = s->try_acquire();
  asio::cancellation_signal cancel;
  bool got = false;
  std::exception_ptr ended;
  bool finished = false;
  // A bound cancellation slot lets the test cancel this coroutine directly; the completion handler
  // records its exception and that it ended.
  asio::co_spawn(ex, acquire_and_keep(s, &got),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   ended = e;
                   finished = true;
                 }));
  co_await sleep(1ms);
  EXPECT_EQ(s->waiting(), 1u);
  held.reset();  // granted; the wake-up is posted, not run here
  // Cancellation arrives after the grant but before the waiter resumes; the waiter must end with
  // an exception and the permit must go back, leaving available at 1.
  cancel.emit(asio::cancellation_type::terminal);
  while (!finished) co_await sleep(1ms);
  EXPECT_TRUE(ended != nullptr);
  co_return got;
}

TEST(Semaphore, PermitGrantedToACancelledWaiterComesBack) {
  Runtime rt = test_support::make_runtime();
  Semaphore s(1);
  EXPECT_FALSE(rt.run(grant_then_cancel(&s)));
  EXPECT_EQ(s.available(), 1u);
}

asio::awaitable<std::vector<std::string>> wake_order(Semaphore* s) {
  std::vector<std::string> events;
  std::optional<Semaphore::Permit> held = s->try_acquire();
  auto waiter = [](Semaphore* s, std::vector<std::string>* events) -> asio::awaitable<void> {
    Semaphore::Permit p = co_await s->acquire();
    events->push_back("waiter resumed");
  };
  start_detached(co_await asio::this_coro::executor, waiter(s, &events), "waiter");
  co_await sleep(1ms);
  held.reset();
  // Recorded straight after reset returns; it comes before "waiter resumed" because the wake-up is
  // posted.
  events.push_back("released");
  co_await sleep(1ms);
  co_return events;
}

TEST(Semaphore, ReleaseNeverResumesTheWaiterInline) {
  Runtime rt = test_support::make_runtime();
  Semaphore s(1);
  EXPECT_EQ(rt.run(wake_order(&s)), (std::vector<std::string>{"released", "waiter resumed"}));
}

// The acquired permit is discarded at once, so it goes straight back.
asio::awaitable<void> acquire_one(Semaphore* s) { (void)co_await s->acquire(); }

TEST(Semaphore, PermitGivenBackOnAnotherThreadWakesTheWaiter) {
  Runtime rt = test_support::make_runtime();
  Semaphore s(1);
  std::optional<Semaphore::Permit> held = s.try_acquire();
  ASSERT_TRUE(held);
  // An empty optional: the only permit is held.
  EXPECT_FALSE(s.try_acquire());
  // The permit moves into the thread, whose release must wake the coroutine suspended in
  // acquire_one.
  std::thread releaser([permit = std::move(*held)]() mutable {
    std::this_thread::sleep_for(5ms);
    permit.release();
  });
  rt.run(acquire_one(&s));
  releaser.join();
  EXPECT_EQ(s.available(), 1u);
}

}  // namespace
}  // namespace radu::rt
