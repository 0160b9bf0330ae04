// The lifetime sweep, on a clock the test sets, the view of the tasks
// directory and the removal of the temporaries killed writers left.
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "task/records.hpp"
#include "task/sweep.hpp"

namespace radu::task {
namespace {

using radu::test_support::spawn_group_leader;
using radu::test_support::TempDir;
using radu::test_support::term_pending;
using radu::test_support::write_file;

class LifetimeSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    pid = spawn_group_leader();
    start_time = read_proc_stat(pid).value().start_time;
    timing.clock = &clock;
  }
  void TearDown() override {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  void task(const std::string& id, std::uint64_t lifetime_secs, std::uint64_t started_at,
            std::uint64_t proc_start_time) {
    task_led_by(pid, id, lifetime_secs, started_at, proc_start_time);
  }
  void task_led_by(pid_t pid, const std::string& id, std::uint64_t lifetime_secs,
                   std::uint64_t started_at, std::uint64_t proc_start_time) {
    Metadata m{id,         pid,           pid,         proc_start_time, read_boot_id().value(),
               started_at, lifetime_secs, std::nullopt};
    write_file(dir / (id + ".log"), "");
    write_file(dir / (id + ".meta"), encode_metadata(m));
    write_file(dir / (id + ".pgid"), std::to_string(pid) + "\n");
  }
  std::string stop_of(const std::string& id) {
    auto bytes = files::read_all(dir / (id + ".stop"));
    return bytes ? *bytes : "none";
  }

  TempDir dir;
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  ManualClock clock{1'000'000};
  Timing timing;
};

TEST_F(LifetimeSweep, ExpiresOnlyMatchingTasksPastTheirLifetime) {
  task("old", 1, 1'000'000 - 1500, start_time);
  task("young", 3600, 1'000'000 - 1500, start_time);
  task("other", 1, 1'000'000 - 1500, start_time + 1);  // another process under that pid
  task("ended", 1, 1'000'000 - 1500, start_time);
  write_file(dir / "ended.exit", "{\"code\":0,\"signal\":null,\"endedAt\":1}");

  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  EXPECT_EQ(stop_of("old"), "{\"grace_ms\":2000,\"expired\":true}\n");
  EXPECT_EQ(stop_of("young"), "none");
  EXPECT_EQ(stop_of("other"), "none");
  EXPECT_EQ(stop_of("ended"), "none");

  // A later sweep keeps the first stop record.
  write_file(dir / "old.stop", "{\"grace_ms\":5,\"expired\":false}\n");
  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  EXPECT_EQ(stop_of("old"), "{\"grace_ms\":5,\"expired\":false}\n");

  EXPECT_EQ(sweep_lifetimes(dir / "missing", timing).error().render(),
            "No such file or directory (os error 2)");
}

TEST_F(LifetimeSweep, ExpiresAtTheFirstSweepOnceTheLifetimeHasPassed) {
  const std::uint64_t started = clock.unix_time_ms();
  task("t", 3, started, start_time);
  // Its lifetime in milliseconds does not fit 64 bits: wrapped, it would be
  // 384 ms; saturated, it is never reached.
  task("huge", 18446744073709552ull, started, start_time);
  struct Step {
    std::uint64_t at_ms;  // since the start
    std::string stop;
  } steps[] = {
      {0, "none"},
      {2999, "none"},
      {3000, "{\"grace_ms\":2000,\"expired\":true}\n"},
  };
  for (const auto& step : steps) {
    clock.set(started + step.at_ms);
    ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
    EXPECT_EQ(stop_of("t"), step.stop) << step.at_ms;
  }
  EXPECT_EQ(stop_of("huge"), "none");
  // A clock behind the start counts as no time elapsed.
  clock.set(started - 10'000);
  task("early", 1, started, start_time);
  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  EXPECT_EQ(stop_of("early"), "none");
}

TEST_F(LifetimeSweep, StopCarriesTheTimingsDefaultGrace) {
  timing.default_grace_ms = 750;
  task("t", 1, clock.unix_time_ms() - 1000, start_time);
  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  EXPECT_EQ(stop_of("t"), "{\"grace_ms\":750,\"expired\":true}\n");
}

TEST_F(LifetimeSweep, EnforcesEveryStopThatNoSupervisorCarriesOut) {
  // Each task has its own leader, whose parent (the test) is no supervisor.
  struct Leader {
    pid_t pid;
    std::uint64_t start_time;
  };
  struct Leaders : std::map<std::string, Leader> {
    ~Leaders() {
      for (auto& [id, l] : *this) {
        ::kill(l.pid, SIGKILL);
        ::waitpid(l.pid, nullptr, 0);
      }
    }
  } leaders;
  for (const char* id : {"expiring", "signalled", "running"}) {
    pid_t p = spawn_group_leader();
    ASSERT_GT(p, 0);
    leaders[id] = {p, read_proc_stat(p).value().start_time};
  }
  const std::uint64_t now = clock.unix_time_ms();
  task_led_by(leaders["expiring"].pid, "expiring", 1, now - 1000, leaders["expiring"].start_time);
  task_led_by(leaders["signalled"].pid, "signalled", 3600, now, leaders["signalled"].start_time);
  task_led_by(leaders["running"].pid, "running", 3600, now, leaders["running"].start_time);
  ASSERT_TRUE(write_stop_record(dir.path(), "signalled", 60000, false));

  // The stop the pass writes and the one it finds both send TERM at once.
  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  EXPECT_TRUE(term_pending(leaders["expiring"].pid));
  EXPECT_TRUE(term_pending(leaders["signalled"].pid));
  EXPECT_FALSE(term_pending(leaders["running"].pid));

  // Once the expiry's grace (the default, 2000 ms) has passed since its stop
  // record was written, the next pass kills that group; the other grace runs.
  struct stat st;
  ASSERT_EQ(::stat((dir / "expiring.stop").c_str(), &st), 0);
  clock.set(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000 +
            2000);
  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  int status = 0;
  EXPECT_EQ(::waitpid(leaders["expiring"].pid, &status, 0), leaders["expiring"].pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(::waitpid(leaders["signalled"].pid, &status, WNOHANG), 0);
  leaders.erase("expiring");
}

TEST_F(LifetimeSweep, OneTasksFailureDoesNotEndThePass) {
  // The pass runs as an unprivileged user: the group of "a" (root's) cannot be
  // signalled, the group of "b" (that user's own) can.
  pid_t b = spawn_group_leader(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sleep", "30"});
  ASSERT_GT(b, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap_b{b};
  auto comm = [&] { return files::read_all("/proc/" + std::to_string(b) + "/comm"); };
  for (int i = 0; i < 500 && comm().value_or("") != "sleep\n"; ++i) ::usleep(10'000);
  ASSERT_EQ(comm().value_or(""), "sleep\n");
  task("a", 3600, clock.unix_time_ms(), start_time);
  task_led_by(b, "b", 3600, clock.unix_time_ms(), read_proc_stat(b).value().start_time);
  ASSERT_TRUE(write_stop_record(dir.path(), "a", 60000, false));
  ASSERT_TRUE(write_stop_record(dir.path(), "b", 60000, false));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t sweeper = ::fork();
  ASSERT_GE(sweeper, 0);
  if (sweeper == 0) {
    gid_t gid = 65534;
    uid_t uid = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(1);
    auto swept = sweep_lifetimes(dir.path(), timing);
    std::string text = swept ? "ok" : swept.error().render();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string swept;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) swept.append(buf, n);
  ::close(out[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(sweeper, &status, 0), sweeper);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(swept, "cannot signal the task's process group: Operation not permitted (os error 1)");
  EXPECT_FALSE(term_pending(pid));
  EXPECT_TRUE(term_pending(b));
}

// What a scan finds of each task, from the entries alone.
TEST(TaskScan, FindsEachTasksRecordsInOneWalk) {
  TempDir dir;
  for (const char* name :
       {"plain.log",    "ended.log",         "ended.exit",    "ended.meta",
        "ended.pgid",   "rung.log",          "rung.exit",     "rung.ring-done",
        "shipping.log", "shipping.ship",     "shipping.meta", "shipped.log",
        "shipped.ship", "shipped.ship-done", "failed.log",    "failed.launch-error",
        "a.b.log",      "a.b.exit",          "orphan.exit",   "x.exit.12.3.tmp"})
    write_file(dir / name, "");
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "linked.exit").c_str()), 0);
  write_file(dir / "linked.log", "");
  ASSERT_EQ(::symlink((dir / "plain.log").c_str(), (dir / "linked.ring-done").c_str()), 0);

  auto scanned = scan_tasks(dir.path());
  ASSERT_TRUE(scanned) << scanned.error().render();
  struct Want {
    std::string id;
    bool exit, exit_entry, ring_done, meta, launch_error, ship, ship_done, links;
  } wants[] = {
      {"a.b", true, true, false, false, false, false, false, false},
      {"ended", true, true, false, true, false, false, false, false},
      {"failed", false, false, false, false, true, false, false, false},
      // A link counts as an entry; the exit and ring records count when it
      // leads somewhere.
      {"linked", false, true, true, false, false, false, false, true},
      {"plain", false, false, false, false, false, false, false, false},
      {"rung", true, true, true, false, false, false, false, false},
      {"shipped", false, false, false, false, false, true, true, false},
      {"shipping", false, false, false, true, false, true, false, false},
  };
  ASSERT_EQ(scanned->size(), std::size(wants));
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    const TaskEntries& got = (*scanned)[i];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(got.id, w.id);
    EXPECT_EQ(got.exit, w.exit);
    EXPECT_EQ(got.exit_entry, w.exit_entry);
    EXPECT_EQ(got.ring_done, w.ring_done);
    EXPECT_EQ(got.meta, w.meta);
    EXPECT_EQ(got.launch_error, w.launch_error);
    EXPECT_EQ(got.ship, w.ship);
    EXPECT_EQ(got.ship_done, w.ship_done);
    EXPECT_EQ(got.links, w.links);
  }
  // The inodes of the records a ring delivery reads, as the file system
  // has them.
  struct stat st;
  ASSERT_EQ(::stat((dir / "ended.meta").c_str(), &st), 0);
  EXPECT_EQ((*scanned)[1].meta_inode, st.st_ino);
  ASSERT_EQ(::stat((dir / "ended.pgid").c_str(), &st), 0);
  EXPECT_EQ((*scanned)[1].pgid_inode, st.st_ino);
  EXPECT_EQ((*scanned)[4].exit_inode, 0u);
  EXPECT_EQ(scan_tasks(dir / "missing").error().render(), "No such file or directory (os error 2)");
}

TEST(TasksView, WalksAgainOnlyWhenTheDirectoryChanged) {
  TempDir dir;
  write_file(dir / "a.log", "");
  TasksView view(dir.path());
  ASSERT_TRUE(view.refresh());
  ASSERT_EQ(view.tasks().size(), 1u);
  // A task that appears is in the next view.
  write_file(dir / "b.log", "");
  write_file(dir / "b.exit", "");
  ASSERT_TRUE(view.refresh());
  ASSERT_EQ(view.tasks().size(), 2u);
  EXPECT_TRUE(view.tasks()[1].exit);

  // Stamps trusted at once: an unchanged directory is not walked again.
  TasksView trusting(dir.path(), /*settle_ns=*/0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(trusting.refresh());
  EXPECT_EQ(trusting.walks(), 1u);
  EXPECT_EQ(trusting.tasks().size(), 2u);
  // A failed walk is tried again at every refresh, and leaves nothing.
  TasksView missing(dir / "missing", 0);
  EXPECT_FALSE(missing.refresh());
  EXPECT_FALSE(missing.refresh());
  EXPECT_EQ(missing.walks(), 2u);
  EXPECT_TRUE(missing.tasks().empty());
}

TEST(RecordTemporary, WhatCountsAsOne) {
  struct Case {
    std::string name;
    bool is;
  } cases[] = {
      {"t.request.4242.0.tmp", true},
      {"a.b.meta.1.18446744073709551615.tmp", true},
      {"t.ship.2147483647.9.tmp", true},
      {"t.pgid.1.1.tmp", true},
      {"t.launch-error.1.1.tmp", true},
      {"t.stop.1.1.tmp", true},
      {"t.expired.1.1.tmp", true},
      {"t.exit.1.1.tmp", true},
      {"t.ring-done.1.1.tmp", true},
      {"t.ship-progress.1.1.tmp", true},
      {"t.ship-flight.1.1.tmp", true},
      {"t.ship-done.1.1.tmp", true},
      // Records that are created or appended to, never replaced.
      {"t.log.4242.0.tmp", false},
      {"t.stderr.1.1.tmp", false},
      {"t.ring-lock.1.1.tmp", false},
      {"t.ship-error.1.1.tmp", false},
      // Names no writer makes.
      {"notes.tmp", false},
      {"t.notes.1.1.tmp", false},
      {"t.request.tmp", false},
      {"t.request.1.tmp", false},
      {"t.request.0.1.tmp", false},
      {"t.request.01.1.tmp", false},
      {"t.request.1.01.tmp", false},
      {"t.request.-1.1.tmp", false},
      {"t.request.12345678901.1.tmp", false},
      {"t.request.1.123456789012345678901.tmp", false},
      {"t.request.4242.0.tmp.old", false},
      {".request.1.1.tmp", false},  // no id
      {"t.request.1.1.TMP", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_record_temporary(c.name), c.is) << c.name;
}

// Writes a start's request record in a child whose file size limit the
// record passes, so that the kernel kills the writer in the middle of its
// temporary, as a daemon killed mid-start leaves it. Answers the
// temporary's name.
std::string killed_request_writer(const TempDir& dir) {
  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    RequestRecord record{std::string(64 * 1024, 'x'), "/", 1, wire::StderrMode::Merge,
                         std::nullopt};
    (void)write_request_record(dir / "t.request", record);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename();
    if (name.starts_with("t.request.")) return name;
  }
  return "";
}

// Temporaries of task records go once they have stood unchanged for the age
// by the clock; a link, a directory or another user's file of such a name,
// and every other name, stay.
TEST(TasksView, RemovesStaleRecordTemporariesOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to user 65534";
  TempDir dir, outside;
  write_file(outside / "victim", "outside");
  const std::uint64_t before = system_clock().unix_time_ms();
  write_file(dir / "t.log", "");
  const std::string killed = killed_request_writer(dir);
  ASSERT_TRUE(is_record_temporary(killed)) << killed;
  struct Plant {
    std::string name;
    enum { File, OtherUser, Link, Directory, OldTimes } kind;
    bool removed;
  } plants[] = {
      {killed, Plant::File, true},
      {"t.meta.4242.7.tmp", Plant::File, true},
      {"u.exit.1.0.tmp", Plant::File, true},
      // Its times set back, but not its status change.
      {"t.pgid.4242.4.tmp", Plant::OldTimes, true},
      {"notes.tmp", Plant::File, false},
      {"t.log.4242.0.tmp", Plant::File, false},
      {"t.request.4242.x.tmp", Plant::File, false},
      {"other.stop.4242.1.tmp", Plant::OtherUser, false},
      {"link.exit.4242.2.tmp", Plant::Link, false},
      {"dir.meta.4242.3.tmp", Plant::Directory, false},
  };
  for (const Plant& p : plants) {
    const std::string path = dir / p.name;
    switch (p.kind) {
      case Plant::File:
        if (p.name != killed) write_file(path, "left");
        break;
      case Plant::OtherUser:
        write_file(path, "theirs");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
      case Plant::Link: ASSERT_EQ(::symlink((outside / "victim").c_str(), path.c_str()), 0); break;
      case Plant::Directory: ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); break;
      case Plant::OldTimes: {
        write_file(path, "left");
        const timespec times[2] = {{1000, 0}, {1000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        break;
      }
    }
  }
  const std::uint64_t after = system_clock().unix_time_ms();
  const std::chrono::milliseconds age = std::chrono::minutes(10);
  ManualClock clock;
  TasksView view(dir.path(), /*settle_ns=*/0);
  ASSERT_TRUE(view.refresh());

  // Younger than the age (file times are coarse: a second of margin).
  clock.set(before + 600'000 - 1000);
  EXPECT_EQ(view.remove_stale_temporaries(age, clock), 0u);
  for (const Plant& p : plants)
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / p.name))) << p.name;

  clock.set(after + 600'000 + 1000);
  EXPECT_EQ(view.remove_stale_temporaries(age, clock), 4u);
  for (const Plant& p : plants)
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir / p.name)), !p.removed)
        << p.name;
  EXPECT_EQ(test_support::read_file(outside / "victim"), "outside");
  // The next walk finds only what stays.
  ASSERT_TRUE(view.refresh());
  EXPECT_EQ(view.remove_stale_temporaries(age, clock), 0u);
}

// The pass over a scan expires what the pass over ids expires.
TEST_F(LifetimeSweep, APassOverAScanExpiresTheSameTasks) {
  task("old", 1, 1'000'000 - 1500, start_time);
  task("young", 3600, 1'000'000 - 1500, start_time);
  task("ended", 1, 1'000'000 - 1500, start_time);
  write_file(dir / "ended.exit", "{\"code\":0,\"signal\":null,\"endedAt\":1}");
  write_file(dir / "unreported.log", "");
  auto scanned = scan_tasks(dir.path());
  ASSERT_TRUE(scanned);
  ASSERT_TRUE(sweep_lifetimes(dir.path(), *scanned, timing));
  EXPECT_EQ(stop_of("old"), "{\"grace_ms\":2000,\"expired\":true}\n");
  EXPECT_EQ(stop_of("young"), "none");
  EXPECT_EQ(stop_of("ended"), "none");
  EXPECT_EQ(stop_of("unreported"), "none");
}

}  // namespace
}  // namespace radu::task
