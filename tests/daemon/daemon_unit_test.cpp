// Daemon pieces below the socket: error answers, deadlines, the one-round
// rule and the connection's read limit.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "daemon/connection.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace radu::daemon {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

TEST(ErrorAnswer, CutsAfterFourHundredCharacters) {
  const std::string e_acute = "\xC3\xA9";
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {std::string(400, 'a'), std::string(400, 'a')},
      {std::string(401, 'a'), std::string(400, 'a') + "\xE2\x80\xA6"},
      // Multi-byte characters count once and are never split.
      {std::string(399, 'a') + e_acute + e_acute, std::string(399, 'a') + e_acute + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_answer(Error(c.text)), Json({{"error", c.expected}}));
  EXPECT_EQ(error_answer(Error("inner").context("outer")), Json({{"error", "outer: inner"}}));
}

TEST(SyncDeadline, AbsentZeroAndCapped) {
  EXPECT_EQ(sync_deadline(std::nullopt), std::chrono::seconds(600));
  EXPECT_EQ(sync_deadline(0), std::chrono::seconds(1));
  EXPECT_EQ(sync_deadline(30), std::chrono::seconds(30));
  EXPECT_EQ(sync_deadline(7200), std::chrono::seconds(3600));
}

// A round that takes `hold` and answers the plan back.
SyncRoundFn slow_round(std::chrono::milliseconds hold) {
  return [hold](cli::Direction, Json plan) -> asio::awaitable<Json> {
    co_await rt::sleep(hold);
    co_return Json{{"plan", plan}};
  };
}

cli::Incoming sync_request(int n) {
  return cli::SyncRequest{cli::Direction::Down, Json(n), std::nullopt};
}

TEST(OneRound, SecondRoundIsRefusedUntilTheFirstEnds) {
  auto runtime = rt::Runtime::create().value();
  auto state = std::make_shared<DaemonState>();
  state->run_sync_round = slow_round(std::chrono::milliseconds(200));
  auto both = [](std::shared_ptr<DaemonState> st)
      -> asio::awaitable<std::pair<Result<Json>, Result<Json>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [first, second] =
        co_await (handle_request(sync_request(1), st) && handle_request(sync_request(2), st));
    co_return std::pair{std::move(first), std::move(second)};
  };
  auto [first, second] = runtime.run(both(state));
  EXPECT_EQ(first.value(), Json({{"plan", 1}}));
  EXPECT_EQ(second.value(), Json({{"error", "sync_in_progress"}}));
  EXPECT_FALSE(state->sync_round.busy());
  EXPECT_EQ(runtime.run(handle_request(sync_request(3), state)).value(), Json({{"plan", 3}}));
}

TEST(OneRound, RoundCancelledByItsDeadlineClearsTheFlag) {
  auto runtime = rt::Runtime::create().value();
  auto state = std::make_shared<DaemonState>();
  state->run_sync_round = slow_round(std::chrono::seconds(30));
  auto timed = runtime.run(
      rt::with_deadline(handle_request(sync_request(1), state), std::chrono::milliseconds(50)));
  EXPECT_FALSE(timed.has_value());
  EXPECT_FALSE(state->sync_round.busy());
}

// Serves one connection on the daemon's end of a socket pair.
asio::awaitable<void> serve_one(int fd, std::shared_ptr<DaemonState> state) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor,
                                              asio::local::stream_protocol(), fd);
  // Named, not built inside the co_await: g++ 12 would destroy it twice.
  ConnectionTicket ticket{state, state->in_flight.enter()};
  co_await serve_connection(std::move(socket), std::move(ticket));
}

// Everything the peer sent until it closed.
std::string read_to_end(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST(Connection, ClientThatSendsNoWholeLineIsAnsweredAtTheReadDeadline) {
  for (std::string sent : {"", "{\"op\":\"list\"}"}) {
    auto runtime = rt::Runtime::create().value();
    auto state = std::make_shared<DaemonState>();
    state->setup.timing.read_deadline = std::chrono::milliseconds(100);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    runtime.run(serve_one(fds[0], state));
    EXPECT_EQ(read_to_end(fds[1]), "{\"error\":\"request timed out\"}\n") << sent;
    EXPECT_EQ(state->in_flight.current(), 0u);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace radu::daemon
