// Daemon pieces below the socket: error answers, deadlines, the one-round
// rule, the start handshake and the lifetime sweep.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "base/files.hpp"
#include "daemon/connection.hpp"
#include "daemon/server.hpp"
#include "daemon/task_files.hpp"
#include "daemon/task_start.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"

namespace radu::daemon {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

using radu::test_support::TempDir;

void write(const std::string& path, const std::string& bytes, int mode = 0644) {
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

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

cli::Incoming sync_request(int n) { return cli::SyncRequest{cli::Direction::Down, Json(n), std::nullopt}; }

TEST(OneRound, SecondRoundIsRefusedUntilTheFirstEnds) {
  auto runtime = rt::Runtime::create().value();
  auto state = std::make_shared<DaemonState>();
  state->run_sync_round = slow_round(std::chrono::milliseconds(200));
  auto both = [](std::shared_ptr<DaemonState> st) -> asio::awaitable<std::pair<Result<Json>, Result<Json>>> {
    using namespace asio::experimental::awaitable_operators;
    auto [first, second] = co_await (handle_request(sync_request(1), st) && handle_request(sync_request(2), st));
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
  auto timed = runtime.run(rt::with_deadline(handle_request(sync_request(1), state), std::chrono::milliseconds(50)));
  EXPECT_FALSE(timed.has_value());
  EXPECT_FALSE(state->sync_round.busy());
}

class StartHandshake : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  rt::Runtime runtime = rt::Runtime::create().value();
  rt::Reaper reaper;

  void SetUp() override {
    std::filesystem::create_directory(dir / "tasks");
    state->tasks_dir = dir / "tasks";
    state->ring_config = dir / "ring.json";
    state->program_name = "tandor-radu";
    state->reaper = &reaper;
  }
  // A stand-in supervisor: a script given the same arguments. Like the real
  // one it must write its records whole (temporary file, then rename).
  void fake_worker(const std::string& body) {
    write(dir / "worker", "#!/bin/sh\n" + body, 0755);
    state->worker_executable = dir / "worker";
  }
  Result<Json> start(const std::string& id) {
    cli::task::Start req;
    req.id = id;
    req.command = "true";
    req.cwd = dir.path();
    req.max_lifetime_secs = 60;
    return runtime.run(start_task(req, state));
  }
};

TEST_F(StartHandshake, LaunchErrorIsQuotedWhole) {
  fake_worker("printf 'boom\\n' > \"$2/tmp\" && mv \"$2/tmp\" \"$2/$3.launch-error\"\n");
  auto r = start("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "task launch failed: boom\n");
}

TEST_F(StartHandshake, WorkerThatWritesNothingTimesOutAndKeepsTheReservation) {
  fake_worker("exit 0\n");
  auto r = start("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "task launch handshake timed out; id remains reserved");
  EXPECT_TRUE(files::exists(dir / "tasks/b.log"));
  EXPECT_TRUE(files::exists(dir / "tasks/b.request"));
  EXPECT_FALSE(files::exists(dir / "tasks/b.ship"));
  auto again = start("b");
  EXPECT_EQ(again.error().render(), "task id already reserved or log cannot be created: File exists (os error 17)");
}

TEST_F(StartHandshake, WorkerGetsItsCommandLine) {
  fake_worker("echo \"$0 $1 $2 $3 $4\" > \"" + dir / "args" + "\"\nprintf x > \"$2/tmp\" && mv \"$2/tmp\" \"$2/$3.launch-error\"\n");
  (void)start("c");
  std::ifstream in(dir / "args");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, dir / "worker" + " __worker " + dir / "tasks" + " c " + dir / "ring.json");
}

TEST_F(StartHandshake, LifetimeBounds) {
  fake_worker("printf x > \"$2/tmp\" && mv \"$2/tmp\" \"$2/$3.launch-error\"\n");
  cli::task::Start req;
  req.command = "true";
  req.cwd = dir.path();
  struct Case {
    std::uint64_t secs;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {kMaxLifetimeSecs, true}, {kMaxLifetimeSecs + 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    req.id = "l" + std::to_string(n++);
    req.max_lifetime_secs = c.secs;
    auto r = runtime.run(start_task(req, state));
    // An accepted lifetime reaches the (failing) launch.
    EXPECT_EQ(r.error().render(), c.accepted ? "task launch failed: x" : "invalid max lifetime") << c.secs;
  }
}

// A child that leads its own group, as a task's command does.
pid_t spawn_group_leader() {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t pid;
  posix_spawn(&pid, "/bin/sleep", nullptr, &attr, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attr);
  return pid;
}

TEST(LifetimeSweep, ExpiresOnlyMatchingTasksPastTheirLifetime) {
  TempDir dir;
  pid_t pid = spawn_group_leader();
  auto stat = read_proc_stat(pid).value();
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto task = [&](const std::string& id, std::uint64_t lifetime, std::uint64_t started_at, std::uint64_t start_time) {
    Metadata m{id, pid, pid, start_time, read_boot_id().value(), started_at, lifetime, std::nullopt};
    write(dir / (id + ".log"), "");
    write(dir / (id + ".meta"), encode_metadata(m));
    write(dir / (id + ".pgid"), std::to_string(pid) + "\n");
  };
  task("old", 1, now_ms - 1500, stat.start_time);
  task("young", 3600, now_ms - 1500, stat.start_time);
  task("other", 1, now_ms - 1500, stat.start_time + 1);  // another process under that pid
  task("ended", 1, now_ms - 1500, stat.start_time);
  write(dir / "ended.exit", "{\"code\":0,\"signal\":null,\"endedAt\":1}");

  ASSERT_TRUE(sweep_lifetimes(dir.path()));
  EXPECT_EQ(files::read_all(dir / "old.stop").value(), "{\"grace_ms\":2000,\"expired\":true}\n");
  EXPECT_FALSE(files::exists(dir / "young.stop"));
  EXPECT_FALSE(files::exists(dir / "other.stop"));
  EXPECT_FALSE(files::exists(dir / "ended.stop"));

  // A later sweep keeps the first stop record.
  write(dir / "old.stop", "{\"grace_ms\":5,\"expired\":false}\n");
  ASSERT_TRUE(sweep_lifetimes(dir.path()));
  EXPECT_EQ(files::read_all(dir / "old.stop").value(), "{\"grace_ms\":5,\"expired\":false}\n");

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(sweep_lifetimes(dir / "missing").error().render(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace radu::daemon
