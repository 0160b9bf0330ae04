// The daemon's sweep over a history of ended tasks: what it costs while
// nothing changes, and what it rings once something does.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_ring.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "daemon/state.hpp"
#include "daemon/sweep.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "task/records.hpp"

namespace radu::daemon {
namespace {

namespace asio = boost::asio;
using fakes::FakeRing;
using std::chrono::milliseconds;
using test_support::TempDir;
using test_support::write_file;

// ring.json written whole under another name and renamed into place, as an
// editor or a provisioning tool replaces it.
void put_config(const std::string& path, const nlohmann::json& config) {
  ASSERT_TRUE(files::replace(path, config.dump(), files::Flush::Nothing));
}

nlohmann::json named_target(const std::string& session, const std::string& url) {
  return {{"targets", {{session, {{"url", url}, {"token", "tok"}}}}}};
}

class HistorySweep : public ::testing::Test {
 protected:
  void SetUp() override {
    state->setup.tasks_dir = tasks.path();
    state->setup.ring_config = config;
    state->setup.timing.ring.first_retry_pause = milliseconds(1);
    state->setup.timing.ring.second_retry_pause = milliseconds(1);
  }

  // An ended task with the records its supervisor child leaves.
  void ended_task(const std::string& id, std::optional<std::string> session) {
    task::Metadata meta{id, 4242, 4242, 1, "boot", 1000, 60, std::move(session)};
    write_file(tasks / (id + ".log"), "");
    write_file(tasks / (id + ".meta"), task::encode_metadata(meta));
    write_file(tasks / (id + ".pgid"), "4242\n");
    write_file(tasks / (id + ".exit"),
               task::encode_exit_fact({0, std::nullopt, 2000, std::nullopt}));
  }

  std::size_t count_files(const std::string& suffix) const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tasks.path()))
      if (entry.path().filename().string().ends_with(suffix)) ++n;
    return n;
  }

  // One sweep as the loop runs it; answers how many blocking jobs were
  // submitted meanwhile, once the rings it chose and every delivery it
  // started have ended.
  asio::awaitable<std::uint64_t> sweep() {
    auto ex = co_await asio::this_coro::executor;
    rt::BlockingPool& pool = rt::blocking_pool(ex);
    const std::uint64_t before = pool.stats().submitted;
    co_await sweep_tasks(ex, state, memory);
    const auto busy = [&] { return memory->choosing.busy() || !state->rings_in_flight.empty(); };
    for (int i = 0; i < 3000 && busy(); ++i) co_await rt::sleep(milliseconds(10));
    co_return pool.stats().submitted - before;
  }

  asio::awaitable<std::vector<std::uint64_t>> sweeps(int n) {
    std::vector<std::uint64_t> jobs;
    for (int i = 0; i < n; ++i) jobs.push_back(co_await sweep());
    co_return jobs;
  }

  const RingWaitlist& waitlist() const { return memory->rings; }

  TempDir tasks;
  TempDir state_dir;
  const std::string config = state_dir / "ring.json";
  std::shared_ptr<DaemonState> state = std::make_shared<DaemonState>();
  // What the sweeps keep between ticks, as the loop holds it.
  std::shared_ptr<SweepMemory> memory;
  FakeRing ring;
  rt::Runtime runtime = rt::Runtime::create().value();
};

TEST_F(HistorySweep, EndedTasksWithoutATargetCostNoJobAndNoLock) {
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) ended_task("t" + std::to_string(i), "build");
  // A task whose end record is not valid is never rung either.
  ended_task("broken", "build");
  write_file(tasks / "broken.exit", "{\"code\":0,\"signal\":\"TERM\",\"endedAt\":1}");
  // The configuration names a target, for another session only.
  put_config(config, named_target("other", ring.url()));
  // Stamps trusted at once: the directory and ring.json, written a moment
  // ago, count as unchanged from the second sweep on.
  memory = std::make_shared<SweepMemory>(tasks.path(), config, /*settle_ns=*/0);

  const std::vector<std::uint64_t> jobs = runtime.run(sweeps(4));

  // The first sweep reads the records in a job of its own; after that each
  // sweep is its own one blocking job, never one per task.
  EXPECT_EQ(jobs, (std::vector<std::uint64_t>{2, 1, 1, 1}));
  EXPECT_EQ(count_files(".ring-lock"), 0u);
  EXPECT_EQ(count_files(".ring-done"), 0u);
  EXPECT_EQ(ring.count(), 0u);
  // Each task's records were read by the first sweep only.
  EXPECT_EQ(waitlist().record_reads(), kTasks + 1u);
  EXPECT_EQ(waitlist().waiting(), kTasks + 1u);
}

TEST_F(HistorySweep, ATargetOrANewRecordRingsEachWaitingTaskOnce) {
  for (const char* id : {"a", "b", "c"}) ended_task(id, "build");
  ended_task("quiet", std::nullopt);  // no session: the named form has no target for it
  ended_task("late", "build");
  write_file(tasks / "late.exit", "not yet an end record");
  put_config(config, named_target("other", ring.url()));
  runtime.run(sweeps(2));
  ASSERT_EQ(ring.count(), 0u);
  ASSERT_EQ(waitlist().record_reads(), 5u);

  // The session gets its target: every waiting task is rung, without its
  // records being read again.
  put_config(config, named_target("build", ring.url()));
  runtime.run(sweeps(2));
  EXPECT_EQ(waitlist().record_reads(), 5u);
  std::multiset<std::string> rung;
  for (const auto& arrival : ring.received())
    rung.insert(nlohmann::json::parse(arrival.request.body)["params"]["taskId"]);
  EXPECT_EQ(rung, (std::multiset<std::string>{"a", "b", "c"}));

  // The end record written afresh is read at the next sweep, and rung.
  ASSERT_TRUE(files::replace(tasks / "late.exit",
                             task::encode_exit_fact({0, std::nullopt, 3000, std::nullopt}),
                             files::Flush::Nothing));
  runtime.run(sweeps(2));
  EXPECT_EQ(waitlist().record_reads(), 6u);
  rung.clear();
  for (const auto& arrival : ring.received())
    rung.insert(nlohmann::json::parse(arrival.request.body)["params"]["taskId"]);
  EXPECT_EQ(rung, (std::multiset<std::string>{"a", "b", "c", "late"}));
  for (const char* id : {"a", "b", "c", "late"})
    EXPECT_EQ(files::read_all(tasks / (std::string(id) + ".ring-done")).value_or(""), "delivered\n")
        << id;
  EXPECT_FALSE(files::exists(tasks / "quiet.ring-done"));
  EXPECT_FALSE(files::exists(tasks / "quiet.ring-lock"));
}

// A start or an end killed mid-write leaves a record's temporary: the sweep
// removes it once it is older than the timing's age, and nothing else.
TEST_F(HistorySweep, RemovesTheTemporariesKilledWritersLeftOnceTheyAreStale) {
  test_support::LogCapture log;
  ended_task("a", std::nullopt);
  write_file(tasks / "b.log", "");
  write_file(tasks / "b.request.4242.0.tmp", "{\"command\":\"ma");
  write_file(tasks / "a.exit.4242.1.tmp", "");
  // The ship worker's record of what is in flight, replaced the same way.
  write_file(tasks / "a.ship-flight.4242.2.tmp", "{\"stopped\":[");
  write_file(tasks / "notes.tmp", "mine");
  ManualClock clock(system_clock().unix_time_ms());
  state->setup.timing.clock = &clock;
  state->setup.timing.stale_temporary_age = milliseconds(500);
  const auto names = [&] {
    std::set<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(tasks.path()))
      if (entry.path().filename().string().ends_with(".tmp")) out.insert(entry.path().filename());
    return out;
  };

  runtime.run(sweeps(2));
  EXPECT_EQ(names(), (std::set<std::string>{"a.exit.4242.1.tmp", "a.ship-flight.4242.2.tmp",
                                            "b.request.4242.0.tmp", "notes.tmp"}));
  // File times are coarse: well past the age.
  clock.advance(5000);
  runtime.run(sweeps(1));
  EXPECT_EQ(names(), std::set<std::string>{"notes.tmp"});
  std::size_t reported = 0;
  for (const std::string& line : log.lines())
    reported += line.find("removed temporary files of task records") != std::string::npos;
  EXPECT_EQ(reported, 1u);
}

}  // namespace
}  // namespace radu::daemon
