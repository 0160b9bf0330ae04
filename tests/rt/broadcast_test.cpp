/*
 * Exercises a Broadcast<int> channel, where each receiver reads every value sent after it
 * subscribed. Synchronous cases read through try_receive via read_now and show. Asynchronous cases
 * run coroutines on a test runtime: receivers park in receive, and the sender's send and
 * destruction wake them. Capacity bounds how far a receiver may fall behind. Destroying the sender
 * ends every receiver with Closed once its backlog is read, and a receive cut off by a deadline
 * leaves no waiter behind.
 */
#include "rt/broadcast.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rt/detached.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using test_support::kSoon;
using Channel = Broadcast<int>;

// An item as text: the value, "lagged N" or "closed".
std::string show(const Channel::Item& item) {
  if (const int* v = std::get_if<int>(&item)) return std::to_string(*v);
  if (const Lagged* l = std::get_if<Lagged>(&item)) return "lagged " + std::to_string(l->missed);
  return "closed";
}

// Everything a receiver can read without waiting.
std::vector<std::string> read_now(Channel::Receiver& rx) {
  std::vector<std::string> out;
  while (auto item = rx.try_receive()) {
    out.push_back(show(*item));
    // Closed keeps coming back on every later try_receive, so without this break the loop would
    // never end once the sender is gone.
    if (std::holds_alternative<Closed>(*item)) break;
  }
  return out;
}

TEST(Broadcast, AReceiverTooFarBehindLearnsHowManyItMissed) {
  struct Case {
    int sent;
    std::vector<std::string> read;
  };
  // With capacity 4 only the newest four values survive: sending 9 drops 0 to 4, so the receiver
  // first sees lagged 5 (9 minus 4) and then 5 to 8.
  const Case cases[] = {
      {0, {}},
      {3, {"0", "1", "2"}},
      {4, {"0", "1", "2", "3"}},  // exactly the capacity: nothing lost
      {5, {"lagged 1", "1", "2", "3", "4"}},
      {9, {"lagged 5", "5", "6", "7", "8"}},
  };
  for (const Case& c : cases) {
    Channel tx(4);
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) tx.send(i);
    EXPECT_EQ(read_now(rx), c.read) << "sent=" << c.sent;
  }
}

TEST(Broadcast, ReachesOnlyReceiversSubscribedBeforeTheSend) {
  Channel tx(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody to reach
  auto early = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  EXPECT_EQ(tx.send(3), 2u);
  EXPECT_EQ(read_now(early), (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(read_now(late), (std::vector<std::string>{"3"}));
  { auto gone = std::move(late); }
  EXPECT_EQ(tx.receiver_count(), 1u);
}

TEST(Broadcast, ClosedOnlyAfterTheRestIsRead) {
  std::optional<Channel> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(1);
  tx->send(2);
  tx.reset();
  EXPECT_EQ(read_now(rx), (std::vector<std::string>{"1", "2", "closed"}));
  EXPECT_EQ(read_now(rx), (std::vector<std::string>{"closed"}));  // and stays closed
}

struct Log {
  std::vector<std::vector<std::string>> got;  // per receiver
  int finished = 0;
  bool got_inline = true;
};

asio::awaitable<void> receive_all(Channel::Receiver rx, Log* log, std::size_t who) {
  for (;;) {
    Channel::Item item = co_await rx.receive();
    log->got[who].push_back(show(item));
    if (std::holds_alternative<Closed>(item)) break;
  }
  ++log->finished;
}

asio::awaitable<bool> send_to_waiting(std::optional<Channel>* tx, Log* log) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < log->got.size(); ++i)
    start_detached(ex, receive_all((*tx)->subscribe(), log, i), "rx");
  // Sending only after both receivers are parked in receive makes send the only thing that can
  // wake them.
  auto all_waiting = [tx, log] { return (*tx)->waiting() == log->got.size(); };
  if (!co_await test_support::eventually_async(all_waiting)) co_return false;
  (*tx)->send(7);
  // Only the first two receivers are checked, matching the two slots the test gives the log; if
  // either had already logged 7 here, send would have resumed it inside the call.
  log->got_inline = !log->got[0].empty() || !log->got[1].empty();
  tx->reset();
  auto all_done = [log] { return log->finished == static_cast<int>(log->got.size()); };
  co_return co_await test_support::eventually_async(all_done);
}

TEST(Broadcast, WakesEveryWaitingReceiverAfterSendReturned) {
  Runtime rt = test_support::make_runtime();
  std::optional<Channel> tx(std::in_place, 4);
  Log log;
  log.got.resize(2);
  EXPECT_TRUE(rt.run(send_to_waiting(&tx, &log)));
  EXPECT_FALSE(log.got_inline);
  for (const auto& got : log.got) EXPECT_EQ(got, (std::vector<std::string>{"7", "closed"}));
}

asio::awaitable<std::optional<std::string>> cancel_then_send(Channel* tx, std::size_t* waiting) {
  auto rx = tx->subscribe();
  // Nothing has been sent, so this receive must run out its 5ms; a receive that completes here
  // means the deadline did not cut it off.
  if (co_await with_deadline(rx.receive(), 5ms)) co_return std::nullopt;
  *waiting = tx->waiting();
  tx->send(5);  // not lost to the dead receive
  auto got = co_await with_deadline(rx.receive(), kSoon);
  if (!got) co_return std::nullopt;
  co_return show(*got);
}

TEST(Broadcast, CancelledReceiveLeavesNoWaiterAndLosesNothing) {
  Runtime rt = test_support::make_runtime();
  Channel tx(4);
  std::size_t waiting = 99;
  EXPECT_EQ(rt.run(cancel_then_send(&tx, &waiting)), std::optional<std::string>("5"));
  EXPECT_EQ(waiting, 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);
}

}  // namespace
}  // namespace radu::rt
