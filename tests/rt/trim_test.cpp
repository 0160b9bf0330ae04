#include "rt/trim.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rt/blocking.hpp"
#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

// Waits until the pool has run every job it took (the trim included).
bool pool_idle(Runtime& runtime) {
  return test_support::eventually([&] {
    auto stats = runtime.blocking_pool().stats();
    return stats.queued == 0 && stats.idle == stats.threads;
  });
}

TEST(TrimAfterBurst, TrimsOnceWhenTheLastClientOfABurstLeaves) {
  Runtime runtime = test_support::make_runtime();
  TrimAfterBurst trim(3);
  std::vector<TrimAfterBurst::Client> burst;
  for (int i = 0; i < 3; ++i) burst.push_back(trim.enter(runtime.executor()));
  burst.pop_back();
  burst.pop_back();
  EXPECT_EQ(trim.trims(), 0u) << "a client is still there";
  burst.clear();
  EXPECT_EQ(trim.trims(), 1u);
  EXPECT_EQ(runtime.blocking_pool().stats().submitted, 1u);
  ASSERT_TRUE(pool_idle(runtime));

  // Fewer clients than a burst since then: no trim.
  { auto one = trim.enter(runtime.executor()); }
  { auto two = trim.enter(runtime.executor()); }
  EXPECT_EQ(trim.trims(), 1u);
  // The third since the last trim makes a burst, also when it came alone.
  { auto three = trim.enter(runtime.executor()); }
  EXPECT_EQ(trim.trims(), 2u);
  ASSERT_TRUE(pool_idle(runtime));

  // Clients that overlap trim only when the last of them leaves.
  std::optional<TrimAfterBurst::Client> a(trim.enter(runtime.executor()));
  std::optional<TrimAfterBurst::Client> b(trim.enter(runtime.executor()));
  std::optional<TrimAfterBurst::Client> c(trim.enter(runtime.executor()));
  a.reset();
  c.reset();
  EXPECT_EQ(trim.trims(), 2u);
  b.reset();
  EXPECT_EQ(trim.trims(), 3u);
}

TEST(TrimAfterBurst, MovedClientsCountOnce) {
  Runtime runtime = test_support::make_runtime();
  TrimAfterBurst trim(1);
  auto first = trim.enter(runtime.executor());
  TrimAfterBurst::Client moved(std::move(first));
  TrimAfterBurst::Client assigned;
  assigned = std::move(moved);
  EXPECT_EQ(trim.trims(), 0u);
  assigned = TrimAfterBurst::Client();
  EXPECT_EQ(trim.trims(), 1u);
}

// With a delay, the trim waits until that long has passed without a
// client; a client that comes meanwhile puts it off until it leaves.
TEST(TrimAfterBurst, ADelayedTrimWaitsForAQuietSpell) {
  using namespace std::chrono_literals;
  Runtime runtime = test_support::make_runtime();
  TrimAfterBurst trim(1, 30ms);
  auto check = [&]() -> boost::asio::awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::optional<TrimAfterBurst::Client> first(trim.enter(executor));
    first.reset();
    // Back before the delay has passed (nothing ran in between).
    std::optional<TrimAfterBurst::Client> second(trim.enter(executor));
    EXPECT_EQ(trim.trims(), 0u);
    co_await sleep(100ms);
    EXPECT_EQ(trim.trims(), 0u) << "a client was there when the delay passed";
    EXPECT_EQ(runtime.blocking_pool().stats().submitted, 0u);
    second.reset();
    EXPECT_EQ(trim.trims(), 0u) << "not before the delay";
    EXPECT_TRUE(co_await test_support::eventually_async([&] { return trim.trims() == 1; }));
  };
  runtime.run(check());
  EXPECT_EQ(runtime.blocking_pool().stats().submitted, 1u);
  ASSERT_TRUE(pool_idle(runtime));
}

}  // namespace
}  // namespace radu::rt
