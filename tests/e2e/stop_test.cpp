// Stops of tasks whose supervisor child was killed, through the real daemon:
// with nobody left to act on the stop record, the daemon signals the task's
// process group itself, for `task signal` and for an expired lifetime.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

using namespace std::chrono_literals;

// The parent pid of `pid` (0 when it cannot be read).
pid_t parent_of(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

bool group_gone(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

class OrphanedStop : public ::testing::Test {
 protected:
  TempDir home;
  std::optional<Daemon> daemon;
  void SetUp() override { daemon.emplace(home.path()); }
  void TearDown() override {
    for (pid_t pgid : groups)
      if (!group_gone(pgid)) ::kill(-pgid, SIGKILL);
  }

  // Starts task `id` and SIGKILLs its supervisor (the leader's parent); the
  // leader is handed on to the daemon. Returns the task's process group.
  pid_t start_and_orphan(const std::string& id, const std::string& command,
                         std::vector<std::string> extra = {}) {
    RunResult r = daemon->start_task(id, command, home.path(), extra);
    EXPECT_EQ(r.status, 0) << r.out << daemon->log();
    const pid_t pgid = r.json()["pgid"];
    groups.push_back(pgid);
    const pid_t supervisor = parent_of(pgid);
    std::string cmdline = read_file("/proc/" + std::to_string(supervisor) + "/cmdline");
    EXPECT_NE(cmdline.find(std::string("__worker") + '\0'), std::string::npos) << cmdline;
    EXPECT_EQ(::kill(supervisor, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return parent_of(pgid) != supervisor; }));
    EXPECT_EQ(parent_of(pgid), daemon->pid());
    return pgid;
  }
  nlohmann::json status(const std::string& id) {
    RunResult r = daemon->client({"task", "status", "--id", id});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.json()[0];
  }

  std::vector<pid_t> groups;
};

TEST_F(OrphanedStop, SignalEndsTheGroupWithoutItsSupervisor) {
  struct Case {
    std::string id, command;
  } cases[] = {
      {"plain", "sleep 1000 & sleep 1000"},
      // Needs the KILL once the grace is over.
      {"stubborn", "trap '' TERM; sleep 1000 & wait"},
  };
  std::vector<pid_t> pgids;
  std::vector<std::future<RunResult>> answers;
  for (const auto& c : cases) {
    pgids.push_back(start_and_orphan(c.id, c.command));
    EXPECT_EQ(status(c.id)["state"], "running");
  }
  for (const auto& c : cases)
    answers.push_back(std::async(std::launch::async, [&] {
      return daemon->client({"task", "signal", "--id", c.id, "--grace-ms", "300"});
    }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(eventually([&] { return group_gone(pgids[i]); }, 5s)) << cases[i].id;
    // Nobody writes the fact of the end: the answer says so once the wait
    // beyond the grace is over.
    RunResult r = answers[i].get();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.json()["error"], "termination pending; no exit fact yet") << cases[i].id;
    EXPECT_EQ(read_file(home / ("tasks/" + cases[i].id + ".stop")),
              "{\"grace_ms\":300,\"expired\":false}\n");
    EXPECT_EQ(status(cases[i].id)["state"], "vanished");
  }
}

TEST_F(OrphanedStop, LifetimeEndsTheGroupWithoutItsSupervisor) {
  pid_t pgid =
      start_and_orphan("short", "trap '' TERM; sleep 1000 & wait", {"--max-lifetime-secs", "2"});
  // The lifetime, a sweep period, the default grace of 2000 ms and slack.
  EXPECT_TRUE(eventually([&] { return group_gone(pgid); }, 10s));
  EXPECT_EQ(read_file(home / "tasks/short.stop"), "{\"grace_ms\":2000,\"expired\":true}\n");
  EXPECT_EQ(status("short")["state"], "vanished");
}

}  // namespace
}  // namespace radu::e2e
