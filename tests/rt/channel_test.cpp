/*
 * Tests a bounded multi-producer channel made by IntChannel::make, which answers a sender and a
 * receiver sharing one queue. Senders can be copied, and each copy is another producer. send waits
 * while the queue is full and reports false once the receiver is gone, while try_send answers
 * Sent, Full or Closed at once. receive answers an empty optional only after every sender is
 * destroyed and the queue is drained. The coroutine helpers send_all and drain run these paths on
 * a test runtime.
 */
#include "rt/channel.hpp"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;
using IntChannel = Channel<int>;

// Sends 0..count-1, recording after each send whether it was accepted.
asio::awaitable<void> send_all(IntChannel::Sender tx, int count, std::vector<bool>* accepted) {
  // A send that waits for room appends nothing until it finishes, so accepted.size() counts
  // completed sends.
  for (int i = 0; i < count; ++i) accepted->push_back(co_await tx.send(i));
}

asio::awaitable<void> drain(IntChannel::Receiver rx, std::vector<int>* got, bool* ended) {
  while (auto value = co_await rx.receive()) got->push_back(*value);
  *ended = true;
}

TEST(Channel, SendWaitsWhileFullAndEverythingArrivesInOrder) {
  Runtime rt = test_support::make_runtime();
  auto [tx, rx] = IntChannel::make(2);
  std::vector<bool> accepted;
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    start_detached(ex, send_all(std::move(tx), 5, &accepted), "sender");
    // The sender fills the channel and then waits for room.
    const bool filled = co_await test_support::eventually_async([&] { return rx.size() == 2; });
    EXPECT_TRUE(filled);
    // The pause gives a third send time to complete if it were not blocked; with capacity 2,
    // accepted must still hold two entries.
    co_await sleep(5ms);
    EXPECT_EQ(accepted.size(), 2u);  // the third send is still waiting
    EXPECT_EQ(rx.size(), 2u);
    std::vector<int> got;
    while (auto value = co_await rx.receive()) got.push_back(*value);
    co_return got;
  };
  auto run = body();
  EXPECT_EQ(rt.run(std::move(run)), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(accepted, std::vector<bool>(5, true));
}

TEST(Channel, ReceiveEndsOnlyOnceEverySenderIsGoneAndTheQueueIsDrained) {
  auto [tx, rx] = IntChannel::make(4);
  std::optional<IntChannel::Sender> a(std::move(tx));
  std::optional<IntChannel::Sender> b(*a);  // a copy is another producer
  EXPECT_EQ(a->try_send(1), IntChannel::TrySend::Sent);
  a.reset();
  EXPECT_FALSE(rx.ended());  // b still sends
  EXPECT_EQ(b->try_send(2), IntChannel::TrySend::Sent);
  b.reset();
  EXPECT_FALSE(rx.ended());  // two values still queued
  EXPECT_EQ(rx.try_receive(), std::optional<int>(1));
  EXPECT_EQ(rx.try_receive(), std::optional<int>(2));
  EXPECT_TRUE(rx.ended());

  Runtime rt = test_support::make_runtime();
  std::vector<int> got;
  bool ended = false;
  // The receiver has already ended, so drain finishes at once with nothing collected.
  auto run = drain(std::move(rx), &got, &ended);
  rt.run(std::move(run));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(got.empty());
}

TEST(Channel, TrySendAnswersFullAndClosed) {
  auto [tx, rx] = IntChannel::make(1);
  EXPECT_EQ(tx.try_send(1), IntChannel::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), IntChannel::TrySend::Full);
  EXPECT_FALSE(tx.closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(tx.try_send(3), IntChannel::TrySend::Closed);
}

TEST(Channel, ASendWaitingForRoomFailsWhenTheReceiverGoes) {
  Runtime rt = test_support::make_runtime();
  auto [tx, rx] = IntChannel::make(1);
  std::optional<IntChannel::Receiver> receiver(std::move(rx));
  std::vector<bool> accepted;
  auto body = [&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 1: the first send is accepted at once and the second waits for room.
    start_detached(ex, send_all(std::move(tx), 3, &accepted), "sender");
    const bool waiting =
        co_await test_support::eventually_async([&] { return accepted.size() == 1; });
    co_await sleep(2ms);
    receiver.reset();  // the second send waits for room right now
    co_return waiting&& co_await test_support::eventually_async(
        [&] { return accepted.size() == 3; });
  };
  auto run = body();
  EXPECT_TRUE(rt.run(std::move(run)));
  // The third send fails too, because the receiver is gone before it starts, giving true, false,
  // false.
  EXPECT_EQ(accepted, (std::vector<bool>{true, false, false}));
}

TEST(Channel, CancelledWaitsLoseNothing) {
  Runtime rt = test_support::make_runtime();
  auto [tx, rx] = IntChannel::make(1);
  auto body = [&]() -> asio::awaitable<std::vector<int>> {
    // A receive cut off by a deadline takes nothing.
    auto none = co_await with_deadline(rx.receive(), 3ms);
    EXPECT_FALSE(none.has_value());
    EXPECT_TRUE(co_await tx.send(7));
    // A send cut off while the channel is full queues nothing.
    auto sent = co_await with_deadline(tx.send(8), 3ms);
    EXPECT_FALSE(sent.has_value());
    EXPECT_EQ(rx.size(), 1u);
    // wait_ready takes nothing either.
    co_await rx.wait_ready();
    EXPECT_EQ(rx.size(), 1u);
    std::vector<int> got;
    // Two layers are unwrapped: first with_deadline's optional, then receive's optional value.
    got.push_back(**co_await with_deadline(rx.receive(), kSoon));
    EXPECT_TRUE(co_await tx.send(9));
    got.push_back(**co_await with_deadline(rx.receive(), kSoon));
    co_return got;
  };
  auto run = body();
  EXPECT_EQ(rt.run(std::move(run)), (std::vector<int>{7, 9}));
}

TEST(Channel, SendersOnOtherThreadsWakeTheReceiver) {
  Runtime rt = test_support::make_runtime();
  auto [tx, rx] = IntChannel::make(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([sender = tx, t]() mutable {
      for (int i = 0; i < 50; ++i) {
        // try_send from a plain thread; spin while full.
        while (sender.try_send(t * 100 + i) == IntChannel::TrySend::Full) std::this_thread::yield();
      }
    });
  }
  { auto last = std::move(tx); }
  std::vector<int> got;
  bool ended = false;
  // Destroying tx above leaves only the four thread copies, so drain ends once every thread
  // finishes; the deadline keeps a hang from blocking the test.
  auto run = with_deadline(drain(std::move(rx), &got, &ended), kSoon);
  EXPECT_TRUE(rt.run(std::move(run)));
  for (auto& t : threads) t.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(got.size(), 200u);
  // Each producer's values arrive in its own order.
  for (int t = 0; t < 4; ++t) {
    int last = -1;
    // Each value is t*100+i with i below 50, so v/100 names the producer thread.
    for (int v : got)
      if (v / 100 == t) {
        EXPECT_GT(v, last);
        last = v;
      }
  }
}

}  // namespace
}  // namespace radu::rt
