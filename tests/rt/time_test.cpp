#include "rt/time.hpp"

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "rt/blocking.hpp"
#include "rt/guards.hpp"
#include "rt/queue.hpp"
#include "rt/reaper.hpp"
#include "rt/unix.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> value_after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

asio::awaitable<int> fails_at_once() {
  throw std::runtime_error("failed fast");
  co_return 0;
}

TEST(WithDeadline, ReturnsTheValueWhenTheOperationIsFast) {
  Runtime rt = test_support::make_runtime();
  auto op = with_deadline(value_after(1ms, 7), 1h);
  EXPECT_EQ(rt.run(std::move(op)), std::optional<int>(7));
}

TEST(WithDeadline, VoidOperationsReportWhetherTheyFinished) {
  Runtime rt = test_support::make_runtime();
  EXPECT_TRUE(rt.run(with_deadline(sleep(1ms), 1h)));
  EXPECT_FALSE(rt.run(with_deadline(sleep(1h), 1ms)));
}

TEST(WithDeadline, AnErrorIsNotHeldBackUntilTheDeadline) {
  Runtime rt = test_support::make_runtime();
  const auto start = Clock::now();
  EXPECT_THROW(rt.run(with_deadline(fails_at_once(), 1h)), std::runtime_error);
  EXPECT_LT(Clock::now() - start, test_support::kSoon);
}

asio::awaitable<std::optional<int>> nested_deadlines() {
  // The inner deadline is far away; the outer one cancels the inner race.
  auto inner = with_deadline(value_after(1h, 1), 1h);
  auto outer = with_deadline(std::move(inner), 5ms);
  auto r = co_await std::move(outer);
  if (!r) co_return std::nullopt;
  co_return *r;
}

TEST(WithDeadline, NestedDeadlinesCancelInward) {
  Runtime rt = test_support::make_runtime();
  const auto start = Clock::now();
  EXPECT_EQ(rt.run(nested_deadlines()), std::nullopt);
  EXPECT_LT(Clock::now() - start, test_support::kSoon);
}

// Finishes even when cancelled: it ignores cancellation, as an operation
// does whose result is already on its way when the cancellation comes.
asio::awaitable<int> finishes_despite_cancellation() {
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  co_await sleep(20ms);
  co_return 7;
}

TEST(WithDeadline, AValueThatArrivesAfterTheLimitIsNotDropped) {
  // The timer fires first and cancels the operation, which finishes with a
  // value all the same: that value is the result, not a timeout, since it
  // exists nowhere else any more (think of a child's status or a queue item).
  Runtime rt = test_support::make_runtime();
  EXPECT_EQ(rt.run(with_deadline(finishes_despite_cancellation(), 1ms)), std::optional<int>(7));
}

TEST(SleepUntil, ReturnsOnceTheMomentHasComeAndAtOnceForOneThatHasPassed) {
  Runtime rt = test_support::make_runtime();
  const auto now = Clock::now();
  const struct {
    const char* name;
    Clock::time_point when;
  } cases[] = {
      {"long passed", now - 1h},
      {"now", now},
      {"soon", now + 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(rt.run(with_deadline(sleep_until(c.when), test_support::kSoon)));
    EXPECT_GE(Clock::now(), c.when);
  }
}

// Each case is an operation that never finishes by itself. It must be
// cancelled promptly, and its frame's guard must have run by the time
// with_deadline returns.
struct Fixture {
  Queue<int> queue;
  Reaper reaper;
  std::shared_ptr<test_support::Gate> gate = std::make_shared<test_support::Gate>();
  std::optional<UnixSocket> reader;
  std::optional<UnixSocket> writer;
};

using HangingOp = std::function<asio::awaitable<void>(Fixture&)>;

asio::awaitable<void> guarded(InFlight* counter, HangingOp op, Fixture* f) {
  InFlightGuard guard = counter->enter();
  co_await op(*f);
}

asio::awaitable<void> hang_sleep(Fixture&) { co_await sleep(1h); }
asio::awaitable<void> hang_sleep_until_the_end(Fixture&) {
  co_await sleep_until(Clock::time_point::max());
}
asio::awaitable<void> hang_queue_pop(Fixture& f) { co_await f.queue.pop(); }
asio::awaitable<void> hang_blocking(Fixture& f) {
  auto job = [gate = f.gate] { gate->wait(); };
  co_await run_blocking(std::move(job));
}
asio::awaitable<void> hang_socket_read(Fixture& f) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw std::runtime_error("socketpair");
  auto ex = co_await asio::this_coro::executor;
  f.reader.emplace(ex, asio::local::stream_protocol(), sv[0]);
  f.writer.emplace(ex, asio::local::stream_protocol(), sv[1]);
  char byte = 0;
  co_await f.reader->async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
}
asio::awaitable<void> hang_reaper_wait(Fixture& f) {
  // A pid that is never reaped here: this process itself.
  co_await f.reaper.wait(::getpid());
}

struct CancelCase {
  const char* name;
  HangingOp op;
};

asio::awaitable<std::pair<bool, std::uint64_t>> race_case(HangingOp op, Fixture* f) {
  InFlight counter;
  auto task = guarded(&counter, std::move(op), f);
  auto raced = with_deadline(std::move(task), 5ms);
  const bool finished = co_await std::move(raced);
  co_return std::make_pair(finished, counter.current());
}

TEST(WithDeadline, CancellationReachesNestedAwaits) {
  const CancelCase cases[] = {
      {"sleep", hang_sleep},
      {"sleep until the clock's end", hang_sleep_until_the_end},
      {"queue pop", hang_queue_pop},
      {"run_blocking", hang_blocking},
      {"socket read", hang_socket_read},
      {"reaper wait", hang_reaper_wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = test_support::make_runtime();
    Fixture f;
    const auto start = Clock::now();
    auto [finished, in_flight] = rt.run(race_case(c.op, &f));
    EXPECT_FALSE(finished);
    EXPECT_EQ(in_flight, 0u);  // the cancelled frame's guard ran
    EXPECT_LT(Clock::now() - start, test_support::kSoon);
    f.gate->open();  // lets the abandoned blocking job end
  }
}

}  // namespace
}  // namespace radu::rt
