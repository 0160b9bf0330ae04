/*
 * Tests Watch<int>, a value with a version counter that receivers subscribe to and then wait on
 * for an unseen version. Each scenario is a coroutine that takes the Watch by pointer and runs on
 * a fresh Runtime. with_deadline turns a wait that does not end in time into nullopt, so "still
 * waiting" can be asserted. The tests cover receiver counting across moves, set versus
 * set_if_received, each version being reported once per receiver, and wakeups arriving only after
 * set returns. They also check that a cancelled wait leaves no waiter, and that destroying the
 * Watch ends waits with false.
 */
#include "rt/watch.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;

TEST(Watch, CountsItsReceivers) {
  // The initial value is version 0, and each stored value adds one.
  Watch<int> w(0);
  EXPECT_EQ(w.receiver_count(), 0u);
  {
    auto a = w.subscribe();
    auto b = w.subscribe();
    EXPECT_EQ(w.receiver_count(), 2u);
    auto moved = std::move(a);  // a move is not a new receiver
    EXPECT_EQ(w.receiver_count(), 2u);
    // Move-assigning into b releases the receiver b held, so the count drops from 2 to 1.
    b = std::move(moved);  // the receiver b held is dropped
    EXPECT_EQ(w.receiver_count(), 1u);
  }
  EXPECT_EQ(w.receiver_count(), 0u);
  // With no receivers, set_if_received returns false and leaves both value and version as they
  // were.
  EXPECT_FALSE(w.set_if_received(3));  // nobody watching: not stored
  EXPECT_EQ(w.version(), 0u);
  w.set(4);  // stored even with nobody watching
  EXPECT_EQ(w.value(), 4);
  EXPECT_EQ(w.version(), 1u);
  auto rx = w.subscribe();
  // With rx alive, the value is stored and the version goes from 1 to 2.
  EXPECT_TRUE(w.set_if_received(5));
  EXPECT_EQ(w.value(), 5);
  EXPECT_EQ(w.version(), 2u);
}

// Whether changed() answers within a short limit after `sets` calls of set()
// made between subscribe() and the wait.
asio::awaitable<std::optional<bool>> changed_after_sets(Watch<int>* w, int sets) {
  // The receiver starts at the current version, so only sets after this line count as unseen.
  auto rx = w->subscribe();
  for (int i = 0; i < sets; ++i) w->set(i + 1);
  co_return co_await with_deadline(rx.changed(), 5ms);
}

TEST(Watch, ChangedAnswersAtOnceOnlyForAnUnseenVersion) {
  struct Case {
    int sets;
    std::optional<bool> expected;  // nullopt: still waiting at the limit
  };
  // With 0 sets there is nothing unseen and the wait hits the limit (nullopt). With 1 or 3 sets it
  // answers true at once, and several sets fold into a single report.
  const Case cases[] = {{0, std::nullopt}, {1, true}, {3, true}};
  for (const Case& c : cases) {
    Runtime rt = test_support::make_runtime();
    Watch<int> w(0);
    EXPECT_EQ(rt.run(changed_after_sets(&w, c.sets)), c.expected) << "sets=" << c.sets;
    // A wait that timed out must also have removed its waiter.
    EXPECT_EQ(w.waiting(), 0u) << "sets=" << c.sets;
  }
}

asio::awaitable<std::vector<bool>> seen_versions_stay_seen(Watch<int>* w) {
  auto rx = w->subscribe();
  w->set(1);
  std::vector<bool> got;
  // The first wait consumes version 1. The second, with the short 5 ms limit, times out because
  // nothing newer exists. set(2) makes the third succeed again.
  got.push_back((co_await with_deadline(rx.changed(), kSoon)).has_value());
  got.push_back((co_await with_deadline(rx.changed(), 5ms)).has_value());  // already seen
  w->set(2);
  got.push_back((co_await with_deadline(rx.changed(), kSoon)).has_value());
  co_return got;
}

TEST(Watch, AVersionIsReportedOnce) {
  Runtime rt = test_support::make_runtime();
  Watch<int> w(0);
  EXPECT_EQ(rt.run(seen_versions_stay_seen(&w)), (std::vector<bool>{true, false, true}));
}

// count holds how many receivers' changed() returned true. during_set holds count taken right
// after set(), and is -1 until then.
struct Woken {
  int count = 0;
  int during_set = -1;
};

// The receiver is taken by value so the task owns it. It is dropped when the task ends, which the
// test checks through receiver_count.
asio::awaitable<void> wait_changed(Watch<int>::Receiver rx, Woken* woken) {
  const bool changed = co_await rx.changed();
  if (changed) ++woken->count;
}

asio::awaitable<bool> set_and_look(Watch<int>* w, Woken* woken, int receivers) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < receivers; ++i) start_detached(ex, wait_changed(w->subscribe(), woken), "rx");
  auto all_waiting = [w, receivers] { return w->waiting() == static_cast<std::size_t>(receivers); };
  // All three tasks must be parked in changed() before set, so that set has waiters to wake.
  if (!co_await test_support::eventually_async(all_waiting)) co_return false;
  w->set(7);
  // This coroutine does not suspend between set and this line, so 0 here shows set does not resume
  // waiters inline.
  woken->during_set = woken->count;
  auto all_woken = [woken, receivers] { return woken->count == receivers; };
  co_return co_await test_support::eventually_async(all_woken);
}

TEST(Watch, SetWakesEveryWaitingReceiverAfterItReturned) {
  Runtime rt = test_support::make_runtime();
  Watch<int> w(0);
  Woken woken;
  EXPECT_TRUE(rt.run(set_and_look(&w, &woken, 3)));
  EXPECT_EQ(woken.during_set, 0);
  EXPECT_EQ(woken.count, 3);
  EXPECT_EQ(w.receiver_count(), 0u);  // the woken tasks ended and dropped theirs
}

asio::awaitable<std::optional<bool>> cancel_then_set(Watch<int>* w, std::size_t* waiting_after) {
  auto rx = w->subscribe();
  // No set happens, so the wait is cut off at the limit and finished is normally false.
  const bool finished = (co_await with_deadline(rx.changed(), 5ms)).has_value();
  *waiting_after = w->waiting();
  // An unexpected early answer returns nullopt, which fails the test's comparison with true.
  if (finished) co_return std::nullopt;
  w->set(1);  // nobody waits for it; the receiver still sees it next time
  // Version 1 is unseen by rx even though no one waited when it was set, so this answers true.
  co_return co_await with_deadline(rx.changed(), kSoon);
}

TEST(Watch, CancelledWaitLeavesNoWaiterAndMissesNothing) {
  Runtime rt = test_support::make_runtime();
  Watch<int> w(0);
  // 99 makes an unwritten value visible.
  std::size_t waiting_after = 99;
  EXPECT_EQ(rt.run(cancel_then_set(&w, &waiting_after)), std::optional<bool>(true));
  EXPECT_EQ(waiting_after, 0u);
  EXPECT_EQ(w.receiver_count(), 0u);
}

asio::awaitable<void> set_later(Watch<int>* w, std::vector<int> values) {
  for (int v : values) {
    co_await sleep(1ms);
    w->set(v);
  }
}

asio::awaitable<std::optional<int>> wait_not_starting(Watch<int>* w) {
  auto rx = w->subscribe();
  // The two zeros bump the version but fail the predicate. 2 is the first value that passes, so 1
  // is never reached.
  std::vector<int> values{0, 0, 2, 1};
  start_detached(co_await asio::this_coro::executor, set_later(w, std::move(values)), "setter");
  auto leaves_zero = [](const int& v) { return v != 0; };
  auto got = co_await with_deadline(rx.wait_until(leaves_zero), kSoon);
  // Flattens the deadline's optional and wait_until's own, so a timeout and an empty answer both
  // read as nullopt.
  co_return got ? *got : std::nullopt;
}

TEST(Watch, WaitUntilWaitsForThePredicate) {
  Runtime rt = test_support::make_runtime();
  Watch<int> w(0);
  EXPECT_EQ(rt.run(wait_not_starting(&w)), std::optional<int>(2));
  // The setter holds a pointer to w, which is destroyed when the test ends.
  rt.run(sleep(5ms));  // lets the setter finish
}

asio::awaitable<std::optional<int>> wait_until_true_now(Watch<int>* w) {
  auto is_five = [](const int& v) { return v == 5; };
  // The predicate already holds for the current value, so no set is needed.
  auto got = co_await with_deadline(w->wait_until(is_five), kSoon);
  co_return got ? *got : std::nullopt;
}

TEST(Watch, WaitUntilAnswersAtOnceWhenThePredicateHolds) {
  Runtime rt = test_support::make_runtime();
  Watch<int> w(5);
  EXPECT_EQ(rt.run(wait_until_true_now(&w)), std::optional<int>(5));
  EXPECT_EQ(w.receiver_count(), 0u);  // the watch's own wait_until is not a receiver
}

asio::awaitable<void> drop_watch_later(std::optional<Watch<int>>* w) {
  co_await sleep(1ms);
  // Destroys the Watch while rx is still subscribed.
  w->reset();
}

asio::awaitable<std::optional<bool>> changed_while_dropped(std::optional<Watch<int>>* w) {
  auto rx = (*w)->subscribe();
  start_detached(co_await asio::this_coro::executor, drop_watch_later(w), "dropper");
  co_return co_await with_deadline(rx.changed(), kSoon);
}

TEST(Watch, DroppingTheWatchEndsWaits) {
  Runtime rt = test_support::make_runtime();
  // Held in an optional so drop_watch_later can destroy it in mid-test.
  std::optional<Watch<int>> w(std::in_place, 0);
  EXPECT_EQ(rt.run(changed_while_dropped(&w)), std::optional<bool>(false));
}

}  // namespace
}  // namespace radu::rt
