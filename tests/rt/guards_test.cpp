/*
 * Checks InFlight and OneRoundFlag. InFlight is a counter whose enter answers a guard that lowers
 * it again, once. OneRoundFlag's try_acquire answers a RoundGuard only while no other round holds
 * the flag. guarded_work takes both guards, then returns, throws or is cut off by a deadline in
 * run_guarded. The last test checks that each of those exits leaves both guards released.
 */
#include "rt/guards.hpp"

#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "rt/time.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

TEST(InFlight, GuardCountsUntilReleasedExactlyOnce) {
  InFlight counter;
  InFlightGuard a = counter.enter();
  {
    InFlightGuard b = counter.enter();
    EXPECT_EQ(counter.current(), 2u);
    b.release();
    EXPECT_EQ(counter.current(), 1u);
    b.release();  // a second release is a no-op
    EXPECT_EQ(counter.current(), 1u);
  }  // nor does the destructor release again
  EXPECT_EQ(counter.current(), 1u);

  InFlightGuard moved = std::move(a);
  EXPECT_FALSE(a.active());
  EXPECT_TRUE(moved.active());
  EXPECT_EQ(counter.current(), 1u);
  moved = InFlightGuard();  // assigning over a live guard releases it
  EXPECT_EQ(counter.current(), 0u);
}

TEST(InFlight, EachEntryFindsTheCountBeforeIt) {
  InFlight counter;
  std::uint64_t found = 99;
  // enter writes into found the count as it was before this entry.
  InFlightGuard first = counter.enter(&found);
  EXPECT_EQ(found, 0u);
  InFlightGuard second = counter.enter(&found);
  EXPECT_EQ(found, 1u);
  first.release();
  InFlightGuard third = counter.enter(&found);
  // first was released, so only second is counted when third enters.
  EXPECT_EQ(found, 1u);
  EXPECT_EQ(counter.current(), 2u);
}

TEST(OneRoundFlag, AdmitsOneRoundAtATime) {
  OneRoundFlag flag;
  auto first = flag.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(flag.busy());
  EXPECT_FALSE(flag.try_acquire().has_value());
  {
    RoundGuard moved = std::move(*first);
    first.reset();  // the moved-from guard does not lower the flag
    EXPECT_TRUE(flag.busy());
  }
  EXPECT_FALSE(flag.busy());
  // The optional answered here is a temporary, so its guard is destroyed at the end of the
  // statement.
  EXPECT_TRUE(flag.try_acquire().has_value());
  EXPECT_FALSE(flag.busy());  // the temporary guard released it again
}

enum class Exit { Return, Throw, CancelledByDeadline };

asio::awaitable<void> guarded_work(InFlight* counter, OneRoundFlag* flag, Exit how) {
  InFlightGuard in_flight = counter->enter();
  auto round = flag->try_acquire();
  // A flag left busy by an earlier case would throw here; logic_error is not a runtime_error, so
  // run_guarded would not catch it.
  if (!round) throw std::logic_error("round already taken");
  co_await sleep(how == Exit::CancelledByDeadline ? Duration(1h) : Duration(1ms));
  if (how == Exit::Throw) throw std::runtime_error("work failed");
}

asio::awaitable<void> run_guarded(InFlight* counter, OneRoundFlag* flag, Exit how) {
  auto work = guarded_work(counter, flag, how);
  try {
    auto raced = with_deadline(std::move(work),
                               how == Exit::CancelledByDeadline ? Duration(5ms) : Duration(1h));
    // For CancelledByDeadline, the 5ms deadline cuts off the hour-long sleep, and the test then
    // expects both guards in guarded_work to be gone.
    co_await std::move(raced);
  } catch (const std::runtime_error&) {
  }
}

TEST(Guards, EveryWayOutReleasesExactlyOnce) {
  const std::pair<const char*, Exit> cases[] = {
      {"normal return", Exit::Return},
      {"exception", Exit::Throw},
      {"cancelled by a deadline", Exit::CancelledByDeadline},
  };
  Runtime rt = test_support::make_runtime();
  InFlight counter;
  OneRoundFlag flag;
  InFlightGuard outside = counter.enter();  // an underflow would show as a wrong count
  for (auto [name, how] : cases) {
    SCOPED_TRACE(name);
    rt.run(run_guarded(&counter, &flag, how));
    // The count of one is the outside guard; anything else means a guard from the case was not
    // released, or was released twice.
    EXPECT_EQ(counter.current(), 1u);
    EXPECT_FALSE(flag.busy());
  }
}

}  // namespace
}  // namespace radu::rt
