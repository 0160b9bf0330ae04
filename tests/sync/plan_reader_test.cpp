// The plan reader of the `sync` command: files and standard input, the size
// limit, the syntax messages, and the round time-out taken out of the plan.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"
#include "sync/plan_reader.hpp"

namespace radu::sync {
namespace {

using nlohmann::json;
using test_support::outcome;
using test_support::TempDir;
using test_support::write_file;
using wire::Direction;

// A JSON string value of exactly `size` bytes.
std::string json_text_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'x') + "\""; }

// read_plan("-") with standard input read from `path`.
Result<wire::SyncRequest> read_plan_from_stdin_file(const std::string& path) {
  int saved = ::dup(STDIN_FILENO);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ::dup2(fd, STDIN_FILENO);
  ::close(fd);
  auto request = read_plan(Direction::ArchiveUp, "-");
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  return request;
}

TEST(PlanReader, SizeLimitFromFileAndStandardInput) {
  TempDir dir;
  write_file(dir / "limit", json_text_of_size(kMaxPlanBytes), 0600);
  write_file(dir / "over", json_text_of_size(kMaxPlanBytes + 1), 0600);
  write_file(dir / "far-over", std::string(3 * kMaxPlanBytes, ' '), 0600);

  auto at_limit = read_plan(Direction::Down, dir / "limit");
  ASSERT_TRUE(at_limit) << at_limit.error().render();
  EXPECT_EQ(at_limit->plan.get_ref<const std::string&>().size(), kMaxPlanBytes - 2);
  EXPECT_EQ(outcome(read_plan(Direction::Down, dir / "over")), "plan exceeds 8388608 bytes");
  EXPECT_EQ(outcome(read_plan(Direction::Down, dir / "far-over")), "plan exceeds 8388608 bytes");

  auto stdin_limit = read_plan_from_stdin_file(dir / "limit");
  ASSERT_TRUE(stdin_limit) << stdin_limit.error().render();
  EXPECT_EQ(stdin_limit->direction, Direction::ArchiveUp);
  EXPECT_EQ(outcome(read_plan_from_stdin_file(dir / "over")), "plan exceeds 8388608 bytes");
}

TEST(PlanReader, ReadsNoMoreThanOneByteOverTheLimit) {
  // The writer's rest meets a closed pipe: an error for it, not the end of
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The writer offers far more than the limit; the reader stops after
  // limit + 1 bytes and the writer's rest is never taken.
  std::thread writer([fd = fds[1]] {
    std::string chunk(1000, 'x');
    for (int i = 0; i < 10; ++i)
      if (::write(fd, chunk.data(), chunk.size()) < 0) break;
    ::close(fd);
  });
  auto read = files::read_bounded(fds[0], 10);
  ::close(fds[0]);
  writer.join();
  ASSERT_TRUE(read) << read.error().render();
  EXPECT_EQ(read->size(), 11u);
}

TEST(PlanReader, UnreadableAndMalformedPlans) {
  TempDir dir;
  write_file(dir / "empty", "", 0600);
  write_file(dir / "trailing", "{} x", 0600);
  write_file(dir / "two-lines", "{\"a\": 1,\n  \"b\": tru }", 0600);
  write_file(dir / "-", "{\"named\":\"dash\"}", 0600);
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {dir / "empty", "plan is not JSON: EOF while parsing a value at line 1 column 0"},
      {dir / "trailing", "plan is not JSON: trailing characters at line 1 column 4"},
      {dir / "two-lines", "plan is not JSON: expected ident at line 2 column 11"},
      {dir / "missing",
       "cannot read the plan at " + dir / "missing" + ": No such file or directory (os error 2)"},
      {dir.path(), "cannot read the plan at " + dir.path() + ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_plan(Direction::Down, c.path)), c.expected);

  // A file literally named "-" is read through a directory part.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto dash = read_plan(Direction::Down, "./-");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(dash) << dash.error().render();
  EXPECT_EQ(dash->plan, json({{"named", "dash"}}));
}

TEST(PlanReader, RoundTimeoutLeavesThePlan) {
  const std::string kBad = "roundTimeoutSecs must be a whole number of seconds between 1 and 3600";
  struct Case {
    std::string text;
    std::string expected;  // "ok" or the error
    std::optional<std::uint64_t> timeout;
    json plan;
  } cases[] = {
      {R"({"door":"d","roundTimeoutSecs":30})", "ok", 30, {{"door", "d"}}},
      {R"({"roundTimeoutSecs":1})", "ok", 1, json::object()},
      {R"({"roundTimeoutSecs":3600,"x":[1]})", "ok", 3600, {{"x", {1}}}},
      {R"({"roundTimeoutSecs":0})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":3601})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":60.0})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":2.5})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":6e1})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":-5})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":"60"})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":null})", kBad, std::nullopt, nullptr},
      {R"({"roundTimeoutSecs":18446744073709551616})", kBad, std::nullopt, nullptr},
      // Repeated, the last counts and none stays in the plan.
      {R"({"roundTimeoutSecs":"x","roundTimeoutSecs":5})", "ok", 5, json::object()},
      {R"({"roundTimeoutSecs":5,"roundTimeoutSecs":"x"})", kBad, std::nullopt, nullptr},
      // The plan's own repeated keys keep their last value around it.
      {R"({"b":[1],"roundTimeoutSecs":7,"a":{"k":1,"k":2},"b":[2]})",
       "ok",
       7,
       {{"a", {{"k", 2}}}, {"b", {2}}}},
      // Only the top level is looked at, and only objects.
      {R"({"inner":{"roundTimeoutSecs":0}})",
       "ok",
       std::nullopt,
       {{"inner", {{"roundTimeoutSecs", 0}}}}},
      {R"([{"roundTimeoutSecs":0}])", "ok", std::nullopt, json::array({{{"roundTimeoutSecs", 0}}})},
      {"42", "ok", std::nullopt, 42},
      {"null", "ok", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    auto request = plan_request(Direction::Down, c.text);
    EXPECT_EQ(outcome(request), c.expected) << c.text;
    if (!request) continue;
    EXPECT_EQ(request->round_timeout_secs, c.timeout) << c.text;
    EXPECT_EQ(request->plan, c.plan) << c.text;
  }
}

TEST(PlanReader, NoAnswerText) {
  EXPECT_EQ(no_answer_from_daemon().render(), "no answer from the daemon");
}

}  // namespace
}  // namespace radu::sync
