/*
 * Tests the consumer side of Queue. Values arrive in push order, and pop yields an empty optional
 * once the queue is closed and drained. A suspended consumer is woken by pushes from a coroutine
 * or from plain threads, and push never resumes it inline. A pop cancelled by a deadline leaves
 * the queue usable. A second pop started while one already waits fails with already_started. drain
 * is the common consumer: it pops until the empty optional arrives.
 */
#include "rt/queue.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::vector<int>> drain(Queue<int>* q) {
  std::vector<int> got;
  while (auto v = co_await q->pop()) got.push_back(*v);
  co_return got;
}

TEST(Queue, DeliversInOrderAndEndsAfterClose) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.push(i));
  q.close();
  // Items pushed before the close are still delivered to drain.
  EXPECT_FALSE(q.push(99));  // refused after close
  EXPECT_EQ(rt.run(drain(&q)), (std::vector<int>{0, 1, 2, 3, 4}));
}

asio::awaitable<void> produce_then_close(Queue<int>* q, int count) {
  for (int i = 0; i < count; ++i) {
    co_await sleep(0ms);  // the consumer waits in between
    q->push(i);
  }
  // The close comes while the consumer is suspended again, so it must be the close that ends the
  // waiting pop.
  co_await sleep(1ms);
  q->close();
}

TEST(Queue, WaitingConsumerIsWokenByLaterPushesAndClose) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  start_detached(rt.executor(), produce_then_close(&q, 50), "producer");
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(rt.run(drain(&q)), expected);
}

TEST(Queue, AcceptsPushesFromManyThreads) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&q, t] {
      for (int i = 0; i < 1000; ++i) q.push(t * 1000 + i);
    });
  // The closer joins every producer before closing, so none of the 4000 pushes is refused, while
  // run drains at the same time.
  std::thread closer([&] {
    for (auto& p : producers) p.join();
    q.close();
  });
  const std::vector<int> got = rt.run(drain(&q));
  closer.join();
  ASSERT_EQ(got.size(), 4000u);
  // Each producer's values arrive in its own order.
  std::vector<int> last(4, -1);
  // v / 1000 is the producer index and v % 1000 its step; for example 2005 is producer 2, step 5,
  // which must exceed the last step seen from producer 2.
  for (int v : got) {
    EXPECT_GT(v % 1000, last[static_cast<std::size_t>(v / 1000)]);
    last[static_cast<std::size_t>(v / 1000)] = v % 1000;
  }
}

struct InlineCheck {
  bool resumed = false;
  bool resumed_inside_push = false;
};

asio::awaitable<void> consume_one(Queue<int>* q, InlineCheck* c) {
  co_await q->pop();
  c->resumed = true;
}

asio::awaitable<void> push_and_look(Queue<int>* q, InlineCheck* c) {
  co_await sleep(1ms);  // the consumer is suspended by now
  q->push(1);
  // Read straight after push returns; false means the consumer's resumption was posted, not run
  // inside push.
  c->resumed_inside_push = c->resumed;
  co_await sleep(1ms);
}

TEST(Queue, PushNeverResumesTheConsumerInline) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  InlineCheck check;
  start_detached(rt.executor(), consume_one(&q, &check), "consumer");
  rt.run(push_and_look(&q, &check));
  EXPECT_FALSE(check.resumed_inside_push);
  EXPECT_TRUE(check.resumed);
}

asio::awaitable<std::optional<int>> pop_with_deadline_then_again(Queue<int>* q) {
  auto first = with_deadline(q->pop(), 5ms);
  // A finished first pop would mean something was popped or the queue closed, so -1 marks failure;
  // after the timeout the cancelled pop must no longer hold the consumer slot, or the value 8
  // could not be popped.
  if (co_await std::move(first)) co_return -1;  // nothing was pushed yet
  q->push(8);
  co_return co_await q->pop();
}

TEST(Queue, CancelledPopLeavesTheQueueUsable) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  EXPECT_EQ(rt.run(pop_with_deadline_then_again(&q)), std::optional<int>(8));
}

asio::awaitable<void> pop_and_drop(Queue<int>* q) { co_await q->pop(); }

asio::awaitable<bool> second_consumer_fails(Queue<int>* q) {
  auto ex = co_await asio::this_coro::executor;
  start_detached(ex, pop_and_drop(q), "first");
  co_await sleep(1ms);
  try {
    co_await q->pop();
  } catch (const boost::system::system_error& e) {
    // The second concurrent pop throws system_error carrying already_started.
    co_return e.code() == asio::error::already_started;
  }
  co_return false;
}

TEST(Queue, OnlyOneConsumerMayWait) {
  Runtime rt = test_support::make_runtime();
  Queue<int> q;
  EXPECT_TRUE(rt.run(second_consumer_fails(&q)));
  // Closing ends the first consumer's pop, and the short run lets it resume before the queue is
  // destroyed.
  q.close();
  rt.run(sleep(1ms));  // lets the first consumer see the close
}

}  // namespace
}  // namespace radu::rt
