#include "rt/collect.hpp"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "rt/detached.hpp"
#include "support/files.hpp"
#include "support/runtime.hpp"

namespace radu::rt {
namespace {

using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
  return {.program = "/bin/sh", .argv = {"sh", "-c", script}};
}

// The state letter from /proc/<pid>/stat; 0 when the process is gone.
char process_state(pid_t pid) {
  const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Dead means gone, or a zombie waiting for whoever inherited it.
bool dead(pid_t pid) {
  const char state = process_state(pid);
  return state == 0 || state == 'Z';
}

TEST(RunCollect, DrainsMoreThanAPipeHolds) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  const std::size_t size = 3u << 20;
  // A short poll only makes the test quicker: the child stalls on the full
  // pipe between polls.
  auto r = rt.run(run_collect(shell("head -c 3145728 /dev/zero; exit 4"), reaper,
                              {.time_limit = test_support::kSoon * 3, .poll = 2ms}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(r->timed_out);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->output.size(), size);
  EXPECT_EQ(r->status, ChildStatus::exited(4));
}

TEST(RunCollect, KillsAChildThatHangsAndItsGroupWhenItLeadsOne) {
  // The shell reports its background sleep, which also holds the pipe, and
  // waits for it. Only the child is killed unless it leads a group; output
  // written before the kill is kept.
  struct Case {
    const char* name;
    bool new_session;
    bool new_process_group;
    bool grandchild_killed;
  };
  const Case cases[] = {
      {"plain child", false, false, false},
      {"process group leader", false, true, true},
      {"session leader", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt = test_support::make_runtime();
    Reaper reaper;
    SpawnOptions o = shell("sleep 1000 & echo $!; wait");
    o.new_session = c.new_session;
    o.new_process_group = c.new_process_group;
    auto r = rt.run(run_collect(std::move(o), reaper, {.time_limit = 500ms}));
    ASSERT_TRUE(r) << r.error().render();
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status, ChildStatus::killed(SIGKILL));
    ASSERT_FALSE(r->output.empty());
    EXPECT_EQ(r->output.back(), '\n');
    const pid_t grandchild = std::stoi(r->output);
    if (c.grandchild_killed) {
      EXPECT_TRUE(test_support::eventually([&] { return dead(grandchild); }));
    } else {
      EXPECT_FALSE(dead(grandchild));
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(RunCollect, StopsWhenTheChildExitsEvenIfAGrandchildHoldsThePipe) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  auto r = rt.run(
      run_collect(shell("sleep 1000 & echo $!"), reaper, {.time_limit = test_support::kSoon * 3}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status, ChildStatus::exited(0));
  ::kill(std::stoi(r->output), SIGKILL);
}

TEST(RunCollect, TruncatesAtTheOutputLimitButKeepsDraining) {
  // Were the rest not read, the child would stall on the full pipe and be
  // killed at the limit instead of exiting.
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  auto r = rt.run(run_collect(shell("head -c 200000 /dev/zero"), reaper,
                              {.time_limit = test_support::kSoon * 3, .max_output = 1000}));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(r->output, std::string(1000, '\0'));
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->status, ChildStatus::exited(0));
}

TEST(RunCollect, SpawnFailureIsAnOsError) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  auto r = rt.run(run_collect({.program = "/nonexistent/program"}, reaper, {.time_limit = 1s}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Os);
  EXPECT_EQ(r.error().render(), "No such file or directory (os error 2)");
}

TEST(RunCollect, TakesTheStatusFromALoopThatReapsOnSigchld) {
  // The daemon's arrangement: its loop reaps on SIGCHLD and hands the status
  // over. With a poll of an hour, the status can only have come that way.
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  start_detached(rt.executor(), test_support::reap_on_sigchld(&reaper), "reaper");
  auto collect = run_collect(shell("echo hi; exit 2"), reaper, {.time_limit = 2h, .poll = 1h});
  auto r = rt.run(with_deadline(std::move(collect), test_support::kSoon));
  ASSERT_TRUE(r.has_value()) << "no status within the limit";
  ASSERT_TRUE(*r) << r->error().render();
  EXPECT_EQ((*r)->output, "hi\n");
  EXPECT_EQ((*r)->status, ChildStatus::exited(2));
}

class RunCollectCancel : public ::testing::Test {
 protected:
  test_support::TempDir dir_;
};

asio::awaitable<bool> pid_file_written(std::string path) {
  auto written = [path] {
    const std::string text = test_support::read_file(path);
    return !text.empty() && text.back() == '\n';
  };
  co_return co_await test_support::eventually_async(std::move(written));
}

// Runs the child until it has written its pid, then cancels the collection.
// Returns which side finished first: 0 collection, 1 the pid file.
asio::awaitable<std::size_t> cancel_once_started(Reaper* reaper, std::string pid_file) {
  using namespace asio::experimental::awaitable_operators;
  auto collect = run_collect(shell("echo $$ > " + pid_file + "; exec sleep 1000"), *reaper,
                             {.time_limit = test_support::kSoon * 3});
  auto started = pid_file_written(pid_file);
  auto raced = std::move(collect) || std::move(started);
  auto first = co_await std::move(raced);
  co_return first.index();
}

TEST_F(RunCollectCancel, CancellationKillsTheChild) {
  Runtime rt = test_support::make_runtime();
  Reaper reaper;
  const std::string pid_file = dir_ / "pid";
  ASSERT_EQ(rt.run(cancel_once_started(&reaper, pid_file)), 1u);
  const pid_t pid = std::stoi(test_support::read_file(pid_file));
  EXPECT_TRUE(test_support::eventually([&] {
    reaper.reap_children();
    return process_state(pid) == 0;
  }));
  // The reaper keeps the status of the child it no longer expects, as it
  // does for any child nobody registered.
  EXPECT_EQ(rt.run(reaper.wait(pid)), ChildStatus::killed(SIGKILL));
}

}  // namespace
}  // namespace radu::rt
