/*
 * Tests StopSignal. A raise while nobody waits is kept as one pending permit that the next wait
 * consumes. A raise while coroutines wait lets exactly one through, resumed after raise has
 * returned. A wait cancelled by a deadline removes itself, so a later raise is kept rather than
 * lost.
 */
#include "rt/stop_signal.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;

// Raises `raises` times while nobody waits, then tries two waits with a
// short limit each; answers which of them finished.
asio::awaitable<std::vector<bool>> waits_after_raises(StopSignal* s, int raises) {
  for (int i = 0; i < raises; ++i) s->raise();
  std::vector<bool> finished;
  // For a void operation with_deadline yields whether it finished within 5 ms.
  for (int i = 0; i < 2; ++i) finished.push_back(co_await with_deadline(s->wait(), 5ms));
  co_return finished;
}

TEST(StopSignal, ARaiseBeforeTheWaitIsKeptAsOnePermit) {
  struct Case {
    int raises;
    std::vector<bool> finished;
  };
  const Case cases[] = {
      {0, {false, false}}, {1, {true, false}}, {2, {true, false}},  // one permit, not a count
  };
  for (const Case& c : cases) {
    Runtime rt = test_support::make_runtime();
    StopSignal s;
    EXPECT_EQ(rt.run(waits_after_raises(&s, c.raises)), c.finished) << "raises=" << c.raises;
    // The kept permit is used up by the first wait, and the timed-out waits left no waiter behind.
    EXPECT_FALSE(s.raised());
    EXPECT_EQ(s.waiting(), 0u);
  }
}

struct Stopped {
  int count = 0;
  // Stays -1 unless the count is read right after raise.
  int during_raise = -1;
};

asio::awaitable<void> wait_and_count(StopSignal* s, Stopped* out) {
  co_await s->wait();
  ++out->count;
}

asio::awaitable<bool> raise_while_waiting(StopSignal* s, Stopped* out, int waiters) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < waiters; ++i) start_detached(ex, wait_and_count(s, out), "waiter");
  auto all_waiting = [s, waiters] { return s->waiting() == static_cast<std::size_t>(waiters); };
  if (!co_await test_support::eventually_async(all_waiting)) co_return false;
  s->raise();
  // A count of 0 here shows the released waiter resumes only after raise returns.
  out->during_raise = out->count;
  auto one_stopped = [out] { return out->count == 1; };
  if (!co_await test_support::eventually_async(one_stopped)) co_return false;
  co_await sleep(5ms);  // a second waiter would have been let through by now
  co_return true;
}

TEST(StopSignal, OneRaiseReleasesOneWaiterAfterRaiseReturned) {
  Runtime rt = test_support::make_runtime();
  StopSignal s;
  Stopped out;
  EXPECT_TRUE(rt.run(raise_while_waiting(&s, &out, 2)));
  EXPECT_EQ(out.during_raise, 0);
  EXPECT_EQ(out.count, 1);
  EXPECT_EQ(s.waiting(), 1u);  // the other still waits
  // A second raise lets the remaining waiter through.
  s.raise();
  auto both_stopped = [&out] { return out.count == 2; };
  EXPECT_TRUE(rt.run(test_support::eventually_async(both_stopped)));
  EXPECT_EQ(s.waiting(), 0u);
}

asio::awaitable<bool> cancel_then_raise(StopSignal* s, std::size_t* waiting_after) {
  const bool first = co_await with_deadline(s->wait(), 5ms);
  *waiting_after = s->waiting();
  s->raise();  // nobody waits: kept, not handed to the dead wait
  // The first wait must have timed out, and a raise with nobody waiting must leave raised() true.
  if (first || !s->raised()) co_return false;
  // The kept permit lets this wait finish at once and consumes it, so raised() is false
  // afterwards.
  co_return co_await with_deadline(s->wait(), kSoon);
}

TEST(StopSignal, CancelledWaitLeavesNoWaiterAndALaterRaiseIsKept) {
  Runtime rt = test_support::make_runtime();
  StopSignal s;
  // Starts at 99 so an unset value cannot pass as 0.
  std::size_t waiting_after = 99;
  EXPECT_TRUE(rt.run(cancel_then_raise(&s, &waiting_after)));
  EXPECT_EQ(waiting_after, 0u);
  EXPECT_FALSE(s.raised());
}

}  // namespace
}  // namespace radu::rt
