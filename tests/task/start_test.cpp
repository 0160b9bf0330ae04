// The start operation's checks, files and handshake with a stand-in
// supervisor child.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

#include "base/files.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "task/start.hpp"

namespace radu::task {
namespace {

using Json = nlohmann::json;
using radu::test_support::TempDir;
using radu::test_support::write_file;

class StartHandshake : public ::testing::Test {
 protected:
  TempDir dir;
  std::shared_ptr<Context> setup = std::make_shared<Context>();
  rt::Runtime runtime = rt::Runtime::create().value();

  // Runs before each test. It fills the Context with the paths under this test's own directory.
  // The ring config file is never created here; it only appears as the worker's fourth argument.
  void SetUp() override {
    std::filesystem::create_directory(dir / "tasks");
    setup->tasks_dir = dir / "tasks";
    setup->ring_config = dir / "ring.json";
    setup->program_name = "tandor-radu";
  }
  // A stand-in supervisor: a script given the same arguments. Like the real
  // one it must write its records whole (temporary file, then rename).
  void fake_worker(const std::string& body) {
    write_file(dir / "worker", "#!/bin/sh\n" + body, 0755);
    setup->worker_executable = dir / "worker";
  }
  // Fixes the command, the working directory and a 60 s lifetime that is within bounds, so only
  // the id and the fake worker's script differ between tests.
  Result<Json> start(const std::string& id) {
    wire::task::Start req;
    req.id = id;
    req.command = "true";
    req.cwd = dir.path();
    req.max_lifetime_secs = 60;
    return runtime.run(start_task(req, setup));
  }
};

TEST_F(StartHandshake, LaunchErrorIsQuotedWhole) {
  // The script writes to "$2/tmp" and renames it to "$2/$3.launch-error", where $2 is the tasks
  // directory and $3 the id. The error quotes the file's bytes as they are, trailing newline
  // included.
  fake_worker("printf 'boom\\n' > \"$2/tmp\" && mv \"$2/tmp\" \"$2/$3.launch-error\"\n");
  auto r = start("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "task launch failed: boom\n");
}

TEST_F(StartHandshake, WorkerThatWritesNothingTimesOutAndKeepsTheReservation) {
  // 20 attempts with 5 ms pauses give about 100 ms of waiting before the handshake gives up.
  setup->timing.handshake_attempts = 20;
  setup->timing.handshake_pause = std::chrono::milliseconds(5);
  fake_worker("exit 0\n");
  auto r = start("b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "task launch handshake timed out; id remains reserved");
  EXPECT_TRUE(files::exists(dir / "tasks/b.log"));
  EXPECT_TRUE(files::exists(dir / "tasks/b.request"));
  EXPECT_FALSE(files::exists(dir / "tasks/b.ship"));
  // The log and request from the first attempt are still there. Creating the log again fails with
  // EEXIST (os error 17), so the id stays taken.
  auto again = start("b");
  EXPECT_EQ(again.error().render(),
            "task id already reserved or log cannot be created: File exists (os error 17)");
}

TEST_F(StartHandshake, WorkerGetsItsCommandLine) {
  // The script records $0 to $4 and then writes a launch error, so start returns quickly. The
  // expected line is: worker path, "__worker", tasks dir, id, ring config.
  fake_worker("echo \"$0 $1 $2 $3 $4\" > \"" + dir / "args" +
              "\"\nprintf x > \"$2/tmp\" && mv \"$2/tmp\" \"$2/$3.launch-error\"\n");
  (void)start("c");
  std::ifstream in(dir / "args");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, dir / "worker" + " __worker " + dir / "tasks" + " c " + dir / "ring.json");
}

TEST_F(StartHandshake, LifetimeBounds) {
  fake_worker("printf x > \"$2/tmp\" && mv \"$2/tmp\" \"$2/$3.launch-error\"\n");
  wire::task::Start req;
  req.command = "true";
  req.cwd = dir.path();
  struct Case {
    std::uint64_t secs;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {kMaxLifetimeSecs, true}, {kMaxLifetimeSecs + 1, false}};
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a new id (l0, l1, …) because an accepted case reserves its id, and reusing it
    // would fail on the reservation instead.
    req.id = "l" + std::to_string(n++);
    req.max_lifetime_secs = c.secs;
    auto r = runtime.run(start_task(req, setup));
    // An accepted lifetime reaches the (failing) launch.
    EXPECT_EQ(r.error().render(), c.accepted ? "task launch failed: x" : "invalid max lifetime")
        << c.secs;
  }
}

TEST(StartInFlight, WorkOutlivingItsDeadlineStaysCountedUntilItsRecordsAreWritten) {
  TempDir dir;
  std::filesystem::create_directory(dir / "tasks");
  rt::InFlight in_flight;
  auto setup = std::make_shared<Context>();
  setup->tasks_dir = dir / "tasks";
  setup->worker_executable = "/bin/true";
  setup->in_flight = &in_flight;
  // One pool thread, held busy: the start's file work waits in the queue
  // while its deadline passes.
  rt::RuntimeOptions options;
  options.blocking.max_threads = 1;
  rt::Runtime runtime = rt::Runtime::create(options).value();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This job holds the pool's only thread until release is set. The start's file work queues
  // behind it.
  runtime.blocking_pool().submit([released] { released.wait(); });

  wire::task::Start req;
  req.id = "late";
  req.command = "true";
  req.cwd = dir.path();
  req.max_lifetime_secs = 60;
  // The 20 ms deadline runs out while the file work is still queued. The request therefore ends
  // without a value.
  auto answered =
      runtime.run(rt::with_deadline(start_task(req, setup), std::chrono::milliseconds(20)));
  EXPECT_FALSE(answered.has_value());
  // The request is over, its work is not: a re-exec must still wait.
  EXPECT_EQ(in_flight.current(), 1u);
  // Nothing is written yet because the queued work has not started.
  EXPECT_FALSE(files::exists(dir / "tasks/late.request"));

  release.set_value();
  // Polls every 5 ms, for up to 20 s, until the released work finishes and the in-flight count
  // falls back to zero.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (in_flight.current() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(in_flight.current(), 0u);
  EXPECT_TRUE(files::exists(dir / "tasks/late.request"));
}

}  // namespace
}  // namespace radu::task
