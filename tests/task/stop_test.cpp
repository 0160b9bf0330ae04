// The daemon's own enforcement of a stop whose supervisor child is gone, on a
// clock the test sets. The task leaders are real processes; their SIGTERM is
// blocked, so a TERM that was sent stays pending where the test can see it.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/processes.hpp"
#include "support/runtime.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "task/records.hpp"
#include "task/stop.hpp"

namespace radu::task {
namespace {

using radu::test_support::outcome;
using radu::test_support::spawn_group_leader;
using radu::test_support::TempDir;
using radu::test_support::term_pending;
using radu::test_support::write_file;

// The signal that ended child `pid`, waiting up to 10 s; 0 when it did not
// end by a signal in that time.
int end_signal(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

class EnforceStop : public ::testing::Test {
 protected:
  void SetUp() override { timing.clock = &clock; }
  void TearDown() override {
    // Groups first: a leader that lost its parent is nobody's child here.
    for (const Metadata& m : tasks)
      if (process_matches(m)) ::kill(-m.pgid, SIGKILL);
    for (pid_t pid : children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Records task `id` as led by `pid`, whose start time is shifted by
  // `start_time_shift` (another process under that pid when not 0).
  Metadata task(const std::string& id, pid_t pid, std::uint64_t start_time_shift = 0) {
    Metadata m{id,
               pid,
               pid,
               read_proc_stat(pid).value().start_time + start_time_shift,
               read_boot_id().value(),
               1,
               3600,
               std::nullopt};
    write_file(dir / (id + ".log"), "");
    write_file(dir / (id + ".meta"), encode_metadata(m));
    write_file(dir / (id + ".pgid"), std::to_string(pid) + "\n");
    tasks.push_back(m);
    return m;
  }
  // The stop record's modification time in ms since the epoch.
  std::uint64_t stopped_at(const std::string& id) {
    struct stat st;
    EXPECT_EQ(::stat((dir / (id + ".stop")).c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  }

  TempDir dir;
  ManualClock clock{0};
  Timing timing;
  std::vector<pid_t> children;
  std::vector<Metadata> tasks;
};

TEST_F(EnforceStop, SignalsTheGroupOfAnUnsupervisedStoppedTask) {
  timing.default_grace_ms = 750;
  struct Case {
    std::string name;
    std::optional<std::string> stop;  // the stop record's bytes; none when absent
    bool exit_fact;
    std::uint64_t start_time_shift;
    std::uint64_t now_after_stop_ms;  // the clock, from the stop record's time
    std::string outcome;              // what became of the leader
  } cases[] = {
      {"no stop record", std::nullopt, false, 0, 3'600'000, "running"},
      {"within the grace", "{\"grace_ms\":500,\"expired\":false}\n", false, 0, 499, "TERM pending"},
      {"grace over", "{\"grace_ms\":500,\"expired\":false}\n", false, 0, 500, "KILL"},
      {"unreadable record, default grace", "x", false, 0, 749, "TERM pending"},
      {"unreadable record, default grace over", "x", false, 0, 750, "KILL"},
      {"exit fact present", "{\"grace_ms\":0,\"expired\":false}\n", true, 0, 3'600'000, "running"},
      {"another process under the pid", "{\"grace_ms\":0,\"expired\":false}\n", false, 1, 3'600'000,
       "running"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "t" + std::to_string(n++);
    pid_t pid = spawn_group_leader();
    ASSERT_GT(pid, 0);
    children.push_back(pid);
    task(id, pid, c.start_time_shift);
    if (c.exit_fact) write_file(dir / (id + ".exit"), "{\"code\":0,\"signal\":null,\"endedAt\":1}");
    std::uint64_t base = timing.clock->unix_time_ms();
    if (c.stop) {
      write_file(dir / (id + ".stop"), *c.stop);
      base = stopped_at(id);
    }
    clock.set(base + c.now_after_stop_ms);

    EXPECT_EQ(outcome(enforce_stop(dir.path(), id, timing)), "ok") << c.name;
    std::string became;
    if (c.outcome == "KILL") {
      int sig = end_signal(pid);
      became = sig == SIGKILL ? "KILL" : "signal " + std::to_string(sig);
    } else {
      became = read_proc_stat(pid).value().state == 'Z' ? "ended"
               : term_pending(pid)                      ? "TERM pending"
                                                        : "running";
    }
    EXPECT_EQ(became, c.outcome) << c.name;
  }
}

TEST_F(EnforceStop, ALiveSupervisorKeepsTheStopToItself) {
  // A stand-in supervisor with the real one's command line,
  // `/bin/sh __worker <dir> <id>`: it starts a leader of a new session and
  // group and waits for it. The leader inherits its blocked SIGTERM.
  TempDir bin;
  write_file(bin / "__worker", "setsid sleep 30 &\necho $! > \"$1/$2.leader\"\nwait\n");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, bin.path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &term);
  const std::string id = "sup";
  const char* argv[] = {"/bin/sh", "__worker", dir.path().c_str(), id.c_str(), nullptr};
  pid_t supervisor = -1;
  ASSERT_EQ(
      posix_spawn(&supervisor, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ),
      0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  children.push_back(supervisor);
  pid_t leader = -1;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        auto text = files::read_all(dir / (id + ".leader"));
        if (!text || text->empty() || text->back() != '\n') return false;
        leader = std::stoi(*text);
        auto st = read_proc_stat(leader);
        return st && st->pgid == leader;  // after setsid
      },
      std::chrono::seconds(10)));
  Metadata meta = task(id, leader);
  ASSERT_TRUE(write_stop_record(dir.path(), id, 60000, false));
  clock.set(stopped_at(id));

  EXPECT_TRUE(is_supervisor_of(supervisor, id));
  EXPECT_FALSE(is_supervisor_of(supervisor, "other"));
  EXPECT_FALSE(is_supervisor_of(leader, id));
  EXPECT_TRUE(supervisor_alive(meta, id));
  EXPECT_FALSE(supervisor_alive(meta, "other"));
  EXPECT_EQ(outcome(enforce_stop(dir.path(), id, timing)), "ok");
  EXPECT_FALSE(term_pending(leader)) << "signalled under a live supervisor";

  // Killed, the supervisor hands the leader on to another parent, and the
  // stop falls to enforce_stop: TERM at once, KILL once the grace is over.
  ::kill(supervisor, SIGKILL);
  ASSERT_EQ(end_signal(supervisor), SIGKILL);
  EXPECT_FALSE(is_supervisor_of(supervisor, id));
  EXPECT_FALSE(supervisor_alive(meta, id));
  EXPECT_EQ(outcome(enforce_stop(dir.path(), id, timing)), "ok");
  EXPECT_TRUE(term_pending(leader));
  clock.advance(60000);
  EXPECT_EQ(outcome(enforce_stop(dir.path(), id, timing)), "ok");
  EXPECT_TRUE(
      test_support::eventually([&] { return !process_matches(meta); }, std::chrono::seconds(10)));
}

TEST(ParentPid, ReadAfterTheLastParenthesis) {
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"12 (sleep) S 7 12 12 0 -1", "7"},
      {"12 (a) b (c) S 42 12 12", "42"},
      {"12 (x y)) R 1", "1"},
      {"12 (sleep) S", "invalid parent pid in proc stat"},
      {"12 (sleep) S 7x 12", "invalid parent pid in proc stat"},
      {"12 (sleep) S -3 12", "invalid parent pid in proc stat"},
      {"12 sleep S 7", "missing comm terminator"},
  };
  for (const auto& c : cases) {
    auto r = parse_parent_pid(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().render(), c.outcome) << c.text;
  }
  auto mine = files::read_all("/proc/self/stat");
  ASSERT_TRUE(mine);
  EXPECT_EQ(parse_parent_pid(*mine).value(), ::getppid());
}

}  // namespace
}  // namespace radu::task
