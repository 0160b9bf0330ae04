// Daemon pieces below the socket: error answers, deadlines, the one-round
// rule and the connection's read limit.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "base/json_write.hpp"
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
  return [hold](wire::PendingSync request) -> asio::awaitable<Json> {
    co_await rt::sleep(hold);
    co_return Json{{"plan", request.plan.to_nlohmann()}};
  };
}

// Sync request `n` (plan n) run as a connection runs it, to its answer value.
asio::awaitable<Result<Json>> sync_request(int n, std::shared_ptr<DaemonState> state) {
  auto routed =
      wire::route_line(R"({"op":"sync","direction":"down","plan":)" + std::to_string(n) + "}");
  auto answer = co_await run_request(std::move(routed), std::move(state));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::get<0>(std::move(*answer));
}

TEST(OneRound, SecondRoundIsRefusedUntilTheFirstEnds) {
  auto runtime = rt::Runtime::create().value();
  auto state = std::make_shared<DaemonState>();
  state->run_sync_round = slow_round(std::chrono::milliseconds(200));
  auto both = [](std::shared_ptr<DaemonState> st)
      -> asio::awaitable<std::pair<Result<Json>, Result<Json>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [first, second] = co_await (sync_request(1, st) && sync_request(2, st));
    co_return std::pair{std::move(first), std::move(second)};
  };
  auto [first, second] = runtime.run(both(state));
  EXPECT_EQ(first.value(), Json({{"plan", 1}}));
  EXPECT_EQ(second.value(), Json({{"error", "sync_in_progress"}}));
  EXPECT_FALSE(state->sync_round.busy());
  EXPECT_EQ(runtime.run(sync_request(3, state)).value(), Json({{"plan", 3}}));
}

TEST(OneRound, RoundCancelledByItsDeadlineClearsTheFlag) {
  auto runtime = rt::Runtime::create().value();
  auto state = std::make_shared<DaemonState>();
  state->run_sync_round = slow_round(std::chrono::seconds(30));
  auto timed =
      runtime.run(rt::with_deadline(sync_request(1, state), std::chrono::milliseconds(50)));
  EXPECT_FALSE(timed.has_value());
  EXPECT_FALSE(state->sync_round.busy());
}

// Serves one connection on the daemon's end of a socket pair.
asio::awaitable<void> serve_one(int fd, std::shared_ptr<DaemonState> state) {
  wire::AcceptedSocket socket(co_await asio::this_coro::executor, UniqueFd(fd));
  // Named, not built inside the co_await: g++ 12 would destroy it twice.
  ConnectionTicket ticket{state, state->in_flight.enter()};
  co_await serve_connection(std::move(socket), std::move(ticket));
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
    EXPECT_EQ(test_support::read_to_end(fds[1]), "{\"error\":\"request timed out\"}\n") << sent;
    EXPECT_EQ(state->in_flight.current(), 0u);
    ::close(fds[1]);
  }
}

// Serves one request on a socket pair while a thread reads the answer, so
// that answers larger than the socket's buffer get through; `read_after`
// holds the reader back until the serving has ended.
std::string serve_and_read(std::shared_ptr<DaemonState> state, const std::string& line,
                           bool read_after = false) {
  auto runtime = rt::Runtime::create().value();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "socketpair failed";
  std::thread writer([fd = fds[1], line] {
    for (std::size_t done = 0; done < line.size();) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
  std::string answer;
  std::thread reader;
  if (!read_after) reader = std::thread([&] { answer = test_support::read_to_end(fds[1]); });
  runtime.run(serve_one(fds[0], state));
  writer.join();
  if (read_after) answer = test_support::read_to_end(fds[1]);
  else reader.join();
  ::close(fds[1]);
  return answer;
}

std::string status_line(const std::vector<std::string>& ids, std::size_t pad = 0) {
  return wire::status_frame(wire::task::Status{ids}).insert(1, std::string(pad, ' ')) + "\n";
}

std::vector<std::string> ids_named(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back("x" + std::to_string(i));
  return ids;
}

// Serves a connection as the accept loop does, until it is no longer in
// flight.
asio::awaitable<void> accept_one(int fd, std::shared_ptr<DaemonState> state) {
  ConnectionTicket ticket{state, state->in_flight.enter()};
  serve_accepted(co_await asio::this_coro::executor, UniqueFd(fd), std::move(ticket));
  while (state->in_flight.current() != 0) co_await rt::sleep(std::chrono::milliseconds(1));
}

// A line that is there as the connection is accepted gets the answer it
// gets when it comes later: answered on the spot (a short status, a refused
// line) or by a task of its own (anything else).
TEST(Connection, LineThereAtAcceptIsAnsweredAsAnyOther) {
  test_support::TempDir dir;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = dir.path();
  const auto ids = ids_named(task::kInlineStatusIds);
  const std::string lines[] = {
      status_line(ids),
      status_line(ids_named(task::kInlineStatusIds + 1)),
      "{\"op\":\"status\",\"id\":[\"../x\"]}\n",
      "{\"op\":\"list\"}\n",
      "{\"op\":\"lost\"}\n",
      "not json\n",
      status_line(ids, 2 * wire::kInlineFrameBytes),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line.substr(0, 80));
    const std::string later = serve_and_read(state, line);
    auto runtime = rt::Runtime::create().value();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Within the socket's buffer: all there before the accept.
    ASSERT_TRUE(test_support::send_all(fds[1], line));
    runtime.run(accept_one(fds[0], state));
    EXPECT_EQ(test_support::read_to_end(fds[1]), later);
    ::close(fds[1]);
  }
  EXPECT_EQ(state->in_flight.current(), 0u);
}

TEST(Connection, LongStatusIsWrittenAsTheDumpedAnswer) {
  test_support::TempDir dir;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = dir.path();
  for (std::size_t n : {std::size_t{3}, std::size_t{4 * task::kStatusBatch}}) {
    const auto ids = ids_named(n);
    EXPECT_EQ(serve_and_read(state, status_line(ids)),
              json::dump(task::status_op(dir.path(), ids).value()) + "\n")
        << n;
  }
  EXPECT_EQ(state->in_flight.current(), 0u);
}

TEST(Connection, LargeLinesAreReadOnThePoolWithTheSameOutcome) {
  test_support::TempDir dir;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = dir.path();
  const auto ids = ids_named(2);
  const std::string answer = json::dump(task::status_op(dir.path(), ids).value()) + "\n";
  // The same request, short and padded beyond the inline size.
  EXPECT_EQ(serve_and_read(state, status_line(ids)), answer);
  EXPECT_EQ(serve_and_read(state, status_line(ids, 2 * wire::kInlineFrameBytes)), answer);

  std::string arrays = R"({"op":"status","id":[)";
  while (arrays.size() < 2 * wire::kInlineFrameBytes) arrays += "[],";
  arrays += "[]]}\n";
  EXPECT_EQ(serve_and_read(state, arrays),
            R"({"error":"invalid type: sequence, expected a string"})"
            "\n");
  EXPECT_EQ(
      serve_and_read(state,
                     "{\"op\":\"list\"" + std::string(2 * wire::kInlineFrameBytes, ' ') + "]\n"),
      json::dump(error_answer(Error("invalid request frame: expected `,` or `}` at line 1 column " +
                                    std::to_string(12 + 2 * wire::kInlineFrameBytes + 1)))) +
          "\n");
}

TEST(Connection, WaitForABusyPoolEndsAtTheDeadline) {
  test_support::TempDir dir;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = dir.path();
  state->setup.timing.task_deadline = std::chrono::milliseconds(100);
  // Every request job is taken: a long status and a large line wait.
  std::vector<rt::Semaphore::Permit> taken;
  while (auto permit = task::request_jobs().try_acquire()) taken.push_back(std::move(*permit));
  ASSERT_EQ(taken.size(), task::kRequestJobs);
  const std::string timed_out = "{\"error\":\"request timed out\"}\n";
  EXPECT_EQ(serve_and_read(state, status_line(ids_named(task::kInlineStatusIds + 1))), timed_out);
  EXPECT_EQ(serve_and_read(state, status_line(ids_named(1), 2 * wire::kInlineFrameBytes)),
            timed_out);
  // A short status is answered where it arrives.
  EXPECT_EQ(serve_and_read(state, status_line(ids_named(1))),
            json::dump(task::status_op(dir.path(), ids_named(1)).value()) + "\n");
  taken.clear();
  EXPECT_EQ(task::request_jobs().available(), task::kRequestJobs);
}

TEST(Connection, StreamedAnswerIsCutAtTheDeadline) {
  test_support::TempDir dir;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = dir.path();
  state->setup.timing.task_deadline = std::chrono::milliseconds(500);
  const auto ids = ids_named(20 * task::kStatusBatch);
  test_support::LogCapture log;
  // Nobody reads the answer until the connection has ended.
  std::string got = serve_and_read(state, status_line(ids), /*read_after=*/true);
  const std::string whole = json::dump(task::status_op(dir.path(), ids).value()) + "\n";
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), whole.size());
  EXPECT_EQ(whole.compare(0, got.size(), got), 0);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(R"("error":"request timed out")"), std::string::npos);
  EXPECT_EQ(state->in_flight.current(), 0u);
}

TEST(Connection, AFailedWriteIsLoggedWithItsOsError) {
  test_support::TempDir dir;
  auto state = std::make_shared<DaemonState>();
  state->setup.tasks_dir = dir.path();
  auto runtime = rt::Runtime::create().value();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The client sends its request and goes away before the answer.
  const std::string line = status_line({"a"});
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(fds[1]);
  test_support::LogCapture log;
  runtime.run(serve_one(fds[0], state));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find(R"x("error":"Broken pipe (os error 32)")x"), std::string::npos)
      << log.lines()[0];
}

}  // namespace
}  // namespace radu::daemon
