/*
 * Tests the sender handles of Queue. The queue counts its live senders: copies add to the count,
 * moves do not, and assignment releases the old handle before taking the new one. When the count
 * reaches zero the queue closes, and it then refuses pushes but keeps the items already pushed. A
 * sender that outlives its queue finds it closed. The last test runs one consumer and two
 * producers on a test runtime, each producer holding its own copy of a sender, and checks that
 * dropping the final copy ends the consumer's waiting pop only after reset has returned.
 */
#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "rt/queue.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;

TEST(QueueSender, TheQueueClosesWhenTheLastSenderGoes) {
  Queue<int> q;
  std::optional<Queue<int>::Sender> a = q.sender();
  std::optional<Queue<int>::Sender> b = *a;  // a copy is a sender too
  std::optional<Queue<int>::Sender> c = q.sender();
  EXPECT_EQ(q.sender_count(), 3u);
  EXPECT_TRUE(a->push(1));
  EXPECT_TRUE(b->push(2));
  EXPECT_TRUE(c->push(3));
  // Senders are dropped in the order b, a, c, so the count goes 3, 2, 1, 0, and only the third
  // drop closes the queue.
  std::optional<Queue<int>::Sender>* order[] = {&b, &a, &c};
  const bool closed_after[] = {false, false, true};
  for (std::size_t i = 0; i < 3; ++i) {
    order[i]->reset();
    EXPECT_EQ(q.closed(), closed_after[i]) << "after dropping sender " << i;
  }
  EXPECT_EQ(q.sender_count(), 0u);
  EXPECT_FALSE(q.push(4));
  EXPECT_EQ(q.take_all(), (std::vector<int>{1, 2, 3}));  // what was pushed stays
}

TEST(QueueSender, MovesAndAssignmentsKeepTheCountRight) {
  Queue<int> q;
  auto a = q.sender();
  auto moved = std::move(a);  // not a new sender
  EXPECT_EQ(q.sender_count(), 1u);
  auto other = q.sender();
  // Copy assignment first releases other's own sender (count 2 to 1), then copies moved's (count 1
  // to 2).
  other = moved;  // drops one, copies one
  EXPECT_EQ(q.sender_count(), 2u);
  // Move assignment releases other's copy and takes over moved's handle without adding one, so the
  // count drops from 2 to 1.
  other = std::move(moved);
  EXPECT_EQ(q.sender_count(), 1u);
  EXPECT_FALSE(q.closed());
}

TEST(QueueSender, ASenderOutlivingTheQueueFindsItClosed) {
  std::optional<Queue<int>> q(std::in_place);
  auto tx = q->sender();
  q.reset();
  EXPECT_TRUE(tx.closed());
  EXPECT_FALSE(tx.push(1));
}

struct Consumer {
  std::vector<int> got;
  bool ended = false;
  // Starts true so that EXPECT_FALSE fails if the line recording the value is never reached.
  bool ended_during_drop = true;
};

asio::awaitable<void> consume(Queue<int>* q, Consumer* c) {
  while (auto v = co_await q->pop()) c->got.push_back(*v);
  c->ended = true;
}

// Taken by value, so each producer keeps the queue open until its three pushes are done and its
// copy is destroyed.
asio::awaitable<void> produce(Queue<int>::Sender tx, int from) {
  for (int i = from; i < from + 3; ++i) {
    co_await sleep(0ms);
    tx.push(i);
  }
}

asio::awaitable<bool> producers_then_drop(Queue<int>* q, Consumer* c) {
  auto ex = co_await asio::this_coro::executor;
  start_detached(ex, consume(q, c), "consumer");
  std::optional<Queue<int>::Sender> last = q->sender();
  start_detached(ex, produce(*last, 0), "producer");
  start_detached(ex, produce(*last, 10), "producer");
  // A count of 1 means both producers have ended and only `last` is left.
  auto only_mine = [q] { return q->sender_count() == 1; };
  if (!co_await test_support::eventually_async(only_mine)) co_return false;
  co_await sleep(1ms);  // the consumer is waiting again
  last.reset();
  // Read straight after reset returns; false shows that the close wakes the consumer later and
  // does not resume it inline.
  c->ended_during_drop = c->ended;
  auto ended = [c] { return c->ended; };
  co_return co_await test_support::eventually_async(ended);
}

TEST(QueueSender, TheLastDropEndsAWaitingPopAfterItReturned) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  Consumer c;
  EXPECT_TRUE(rt.run(producers_then_drop(&q, &c)));
  EXPECT_FALSE(c.ended_during_drop);
  std::vector<int> sorted = c.got;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 10, 11, 12}));
}

}  // namespace
}  // namespace radu::rt
