// The lifetime sweep, on a clock the test sets.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "task/records.hpp"
#include "task/sweep.hpp"

namespace radu::task {
namespace {

using radu::test_support::TempDir;

void write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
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
    Metadata m{id,         pid,           pid,         proc_start_time, read_boot_id().value(),
               started_at, lifetime_secs, std::nullopt};
    write(dir / (id + ".log"), "");
    write(dir / (id + ".meta"), encode_metadata(m));
    write(dir / (id + ".pgid"), std::to_string(pid) + "\n");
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
  write(dir / "ended.exit", "{\"code\":0,\"signal\":null,\"endedAt\":1}");

  ASSERT_TRUE(sweep_lifetimes(dir.path(), timing));
  EXPECT_EQ(stop_of("old"), "{\"grace_ms\":2000,\"expired\":true}\n");
  EXPECT_EQ(stop_of("young"), "none");
  EXPECT_EQ(stop_of("other"), "none");
  EXPECT_EQ(stop_of("ended"), "none");

  // A later sweep keeps the first stop record.
  write(dir / "old.stop", "{\"grace_ms\":5,\"expired\":false}\n");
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

}  // namespace
}  // namespace radu::task
