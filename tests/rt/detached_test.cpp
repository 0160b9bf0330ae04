/*
 * Checks start_detached, which queues a coroutine on an executor rather than running it during the
 * call. An exception escaping that coroutine is written to the log as one WARN line carrying the
 * given message, and the runtime keeps going.
 */
#include "rt/detached.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "rt/time.hpp"
#include "support/log_capture.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> fails_later() {
  co_await sleep(1ms);
  throw std::runtime_error("connection table corrupt");
}

asio::awaitable<int> outlives_the_failure() {
  co_await sleep(10ms);
  co_return 1;
}

TEST(StartDetached, EscapingExceptionIsLoggedNotFatal) {
  test_support::LogCapture logs;
  Runtime rt = test_support::make_runtime();
  start_detached(rt.executor(), fails_later(), "serving a client failed");
  // The other task fails at 1ms, well before this one returns at 10ms, so a result of 1 shows the
  // failure did not stop the runtime.
  EXPECT_EQ(rt.run(outlives_the_failure()), 1);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["target"], "tandor_radu::runtime");
  EXPECT_EQ(line["fields"]["message"], "serving a client failed");
  EXPECT_EQ(line["fields"]["error"], "connection table corrupt");
}

TEST(StartDetached, DoesNotRunTheTaskInsideTheCall) {
  Runtime rt = test_support::make_runtime();
  bool ran = false;
  auto task = [](bool* ran) -> asio::awaitable<void> {
    *ran = true;
    co_return;
  };
  start_detached(rt.executor(), task(&ran), "task");
  EXPECT_FALSE(ran);
  rt.run(sleep(1ms));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace radu::rt
