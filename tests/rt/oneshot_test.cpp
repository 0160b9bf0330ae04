/*
 * Tests a single-value channel of strings. Shot::make gives a sender and receiver pair; the
 * receiver's awaitable receive yields the sent value, or nullopt once the sender is dropped
 * unsent, and try_receive and ready poll the same value without waiting. Each coroutine test runs
 * on a fresh runtime from the test support and writes what it saw into a plain struct for the test
 * to check. The cases cover a send or drop before the receive starts and while it waits, a send
 * after the receiver is gone or after a first send, and a receive cut off by a deadline.
 */
#include "rt/oneshot.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;
using Shot = OneShot<std::string>;

enum class Act { Send, Drop };

void act(Shot::Sender& tx, Act what) {
  if (what == Act::Send) {
    EXPECT_TRUE(tx.send("reply"));
  } else {
    // Moving into a scoped local destroys the sender here, before act returns, rather than when
    // the caller's tx goes out of scope.
    Shot::Sender gone = std::move(tx);
  }
}

// finished_during_act copies finished right after act returns, so a receiver resumed inside send
// or the sender's destructor would show as true.
struct Received {
  bool finished = false;
  bool finished_during_act = false;
  std::optional<std::string> value;
};

// rx is taken by value so the detached coroutine owns the receiver for its whole wait.
asio::awaitable<void> receive_into(Shot::Receiver rx, Received* out) {
  std::optional<std::string> value = co_await rx.receive();
  out->value = std::move(value);
  out->finished = true;
}

// Sends or drops before the receive began, or while it waits; then checks
// that the receiver was not resumed inside send or the drop.
asio::awaitable<bool> receive_when(Act what, bool later, Received* out) {
  auto [tx, rx] = Shot::make();
  // With later false, the value or the drop is settled before the receiving coroutine exists, so
  // its receive must complete at once.
  if (!later) act(tx, what);
  start_detached(co_await asio::this_coro::executor, receive_into(std::move(rx), out), "rx");
  if (later) {
    // The pause lets the detached receive start and suspend, so act meets a waiting receiver.
    co_await sleep(1ms);
    act(tx, what);
    // Nothing suspends between act and this read, so finished can only be true if the receiver ran
    // synchronously inside act.
    out->finished_during_act = out->finished;
  }
  auto finished = [out] { return out->finished; };
  co_return co_await test_support::eventually_async(finished);
}

TEST(OneShot, ReceivesTheValueOrClosedWhenTheSenderIsDroppedUnsent) {
  struct Case {
    Act act;
    bool later;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {Act::Send, false, "reply"},
      {Act::Send, true, "reply"},
      {Act::Drop, false, std::nullopt},
      {Act::Drop, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "send=" << (c.act == Act::Send) << " later=" << c.later);
    Runtime rt = test_support::make_runtime();
    Received got;
    ASSERT_TRUE(rt.run(receive_when(c.act, c.later, &got))) << "receive did not finish";
    EXPECT_EQ(got.value, c.expected);
    EXPECT_FALSE(got.finished_during_act);  // woken after send/drop returned
  }
}

TEST(OneShot, SendFailsWhenTheReceiverIsGoneOrTheSenderIsSpent) {
  {
    auto [tx, rx] = Shot::make();
    EXPECT_FALSE(tx.receiver_gone());
    { Shot::Receiver gone = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send("lost"));
  }
  {
    auto [tx, rx] = Shot::make();
    EXPECT_FALSE(rx.ready());
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    EXPECT_TRUE(tx.send("first"));
    // A second send on a spent sender fails and leaves the first value in place.
    EXPECT_FALSE(tx.send("second"));
    EXPECT_TRUE(rx.ready());
    EXPECT_EQ(rx.try_receive(), std::optional<std::string>("first"));
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // taken once
  }
}

// The defaults are the opposite of what the test expects, so a coroutine that never writes them
// fails the checks.
struct AfterCancel {
  bool finished_in_time = true;
  std::size_t waiting = 99;
};

asio::awaitable<std::optional<std::string>> cancel_then_send(AfterCancel* out) {
  auto [tx, rx] = Shot::make();
  auto first = co_await with_deadline(rx.receive(), 5ms);
  out->finished_in_time = first.has_value();
  // Zero waiting after the deadline shows the cancelled receive removed itself from the receiver.
  out->waiting = rx.waiting();
  tx.send("late");
  // The dead wait got nothing: the value is still there for this receive.
  auto again = co_await with_deadline(rx.receive(), kSoon);
  co_return again ? *again : std::nullopt;
}

TEST(OneShot, CancelledReceiveKeepsALaterValue) {
  Runtime rt = test_support::make_runtime();
  AfterCancel out;
  EXPECT_EQ(rt.run(cancel_then_send(&out)), std::optional<std::string>("late"));
  EXPECT_FALSE(out.finished_in_time);
  EXPECT_EQ(out.waiting, 0u);
}

}  // namespace
}  // namespace radu::rt
