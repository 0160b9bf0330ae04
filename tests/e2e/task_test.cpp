// Tasks end to end: started through the real client against a real daemon,
// observed with status, log, signal and list.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

// Each test gets its own temporary home, with a daemon started on it in SetUp; the optional lets
// the daemon be built there rather than at member construction.
class TaskTest : public ::testing::Test {
 protected:
  TempDir home;
  std::optional<Daemon> daemon;
  void SetUp() override { daemon.emplace(home.path()); }

  // A failed start is recorded with the client output and the daemon log, but the test goes on
  // with whatever JSON came back.
  nlohmann::json start(const std::string& id, const std::string& command,
                       std::vector<std::string> extra = {}) {
    RunResult r = daemon->start_task(id, command, home.path(), extra);
    EXPECT_EQ(r.status, 0) << r.out << daemon->log();
    return r.json();
  }
  // The client answers with a JSON array; the first entry is this task's record.
  nlohmann::json status(const std::string& id) {
    RunResult r = daemon->client({"task", "status", "--id", id});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.json()[0];
  }
  // The result of eventually is not checked, so on timeout the last status read is returned and
  // the caller's state checks report the failure.
  nlohmann::json wait_ended(const std::string& id) {
    nlohmann::json s;
    eventually([&] {
      s = status(id);
      return s["state"] == "exited";
    });
    return s;
  }
};

// rawCode follows the shell's convention: a normal exit is its own code, and a signal gives 128
// plus the signal number (KILL 9 → 137, TERM 15 → 143).
TEST_F(TaskTest, EndsWithTheRealExitOfTheCommand) {
  struct Case {
    std::string command;
    nlohmann::json code, signal, raw;
  } cases[] = {
      {"echo hi", 0, nullptr, 0},
      {"exit 200", 200, nullptr, 200},
      {"kill -9 $$", nullptr, "KILL", 137},
      {"kill -TERM $$", nullptr, "TERM", 143},
  };
  // Ids t0, t1, … keep the cases apart, since a second start with the same id is refused.
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    auto started = start(id, c.command);
    EXPECT_EQ(started["id"], id);
    // pid equal to pgid means the task leads its own process group.
    EXPECT_EQ(started["pid"], started["pgid"]);
    EXPECT_GE(started["pid"].get<int>(), 2);
    auto s = wait_ended(id);
    EXPECT_EQ(s["state"], "exited") << c.command;
    EXPECT_EQ(s["code"], c.code) << c.command;
    EXPECT_EQ(s["signal"], c.signal) << c.command;
    EXPECT_EQ(s["rawCode"], c.raw) << c.command;
    EXPECT_TRUE(s["endedAt"].is_number());
  }
}

// Children of the daemon that ended but were not collected.
std::vector<std::string> zombies_of(pid_t parent) {
  std::vector<std::string> out;
  // Entries that are not processes have no stat with a ')', and the check below skips them.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string stat = read_file(entry.path().string() + "/stat");
    // The command name in parentheses may itself contain spaces or ')', so the last ')' is used.
    // For "123 (sh) Z 45 …", close+2 starts at "Z", giving state Z and ppid 45.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state == "Z") out.push_back(entry.path().filename().string());
  }
  return out;
}

TEST_F(TaskTest, EndedSupervisorsAreReaped) {
  // All five start before any is awaited, so several supervisors end close together.
  for (int i = 0; i < 5; ++i) start("z" + std::to_string(i), "true");
  for (int i = 0; i < 5; ++i) wait_ended("z" + std::to_string(i));
  // The supervisors exit right after writing the exit record; the daemon
  // collects them on SIGCHLD or at the next sweep.
  EXPECT_TRUE(
      eventually([&] { return zombies_of(daemon->pid()).empty(); }, std::chrono::seconds(5)));
}

// "hi\n" is 3 bytes, giving base64 "aGkK" and nextOffset 3. Offset 1 with max 1 reads "i"
// ("aQ=="), and eof is false because byte 2 remains. Offset 10 lies past the end: the text is
// empty and nextOffset stays 10 rather than being clamped.
TEST_F(TaskTest, LogComesBackInBase64) {
  start("echo", "printf 'hi\\n'");
  wait_ended("echo");
  RunResult log = daemon->client({"task", "log", "--id", "echo"});
  EXPECT_EQ(log.json(), nlohmann::json({{"eof", true}, {"nextOffset", 3}, {"text", "aGkK"}}));
  RunResult part =
      daemon->client({"task", "log", "--id", "echo", "--offset", "1", "--max-bytes", "1"});
  EXPECT_EQ(part.json(), nlohmann::json({{"eof", false}, {"nextOffset", 2}, {"text", "aQ=="}}));
  RunResult beyond = daemon->client({"task", "log", "--id", "echo", "--offset", "10"});
  EXPECT_EQ(beyond.json(), nlohmann::json({{"eof", true}, {"nextOffset", 10}, {"text", ""}}));
}

TEST_F(TaskTest, SeparateStandardErrorIsKeptBesideTheLog) {
  // With "separate", stderr goes to the .stderr file; the default merges both streams into .log in
  // write order.
  start("sep", "echo out; echo err >&2", {"--stderr", "separate"});
  start("mer", "echo out; echo err >&2");
  wait_ended("sep");
  wait_ended("mer");
  EXPECT_EQ(read_file(home / "tasks/sep.log"), "out\n");
  EXPECT_EQ(read_file(home / "tasks/sep.stderr"), "err\n");
  EXPECT_EQ(read_file(home / "tasks/mer.log"), "out\nerr\n");
}

TEST_F(TaskTest, SignalEndsTheWholeGroupWithinItsGrace) {
  // The shell leaves a background child in the task's group.
  auto started = start("grp", "sleep 1000 & sleep 1000");
  // Kept so the test can probe the group directly once the task is reported ended.
  int pgid = started["pgid"];
  EXPECT_EQ(status("grp")["state"], "running");
  // TERM ends both sleeps well inside the 2000 ms, so the answer says TERM and the stop record
  // says expired false.
  RunResult sig = daemon->client({"task", "signal", "--id", "grp", "--grace-ms", "2000"});
  ASSERT_EQ(sig.status, 0) << sig.out;
  EXPECT_EQ(sig.json()["state"], "exited");
  EXPECT_EQ(sig.json()["signal"], "TERM");
  EXPECT_EQ(read_file(home / "tasks/grp.stop"), "{\"grace_ms\":2000,\"expired\":false}\n");
  // Signal 0 to a negative pid probes the whole group; ESRCH means no member is left.
  EXPECT_TRUE(eventually([&] { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }));
  // A second signal answers the ended task without a new stop record.
  RunResult again = daemon->client({"task", "signal", "--id", "grp", "--grace-ms", "5"});
  EXPECT_EQ(again.json()["state"], "exited");
  EXPECT_EQ(read_file(home / "tasks/grp.stop"), "{\"grace_ms\":2000,\"expired\":false}\n");
}

TEST_F(TaskTest, TermIgnoringTaskIsKilledAfterGrace) {
  // The shell's ignored TERM is inherited by sleep, so only the KILL sent after the 300 ms grace
  // ends the group.
  start("stubborn", "trap '' TERM; sleep 1000 & wait");
  RunResult sig = daemon->client({"task", "signal", "--id", "stubborn", "--grace-ms", "300"});
  ASSERT_EQ(sig.status, 0) << sig.out;
  EXPECT_EQ(sig.json()["signal"], "KILL");
}

// The pid of the supervisor of task `id`, found by its command line.
pid_t supervisor_of(const std::string& id) {
  // cmdline is NUL-separated. Matching "__worker\0" and "\0<id>\0" requires the id to be a whole
  // argument, as in the "__worker <dir> <id> …" form used below. The first match wins, and -1
  // means none was found.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = read_file(entry.path().string() + "/cmdline");
    if (cmdline.find(std::string("__worker") + '\0') != std::string::npos &&
        cmdline.find(std::string(1, '\0') + id + '\0') != std::string::npos)
      return std::stoi(entry.path().filename().string());
  }
  return -1;
}

// Clock ticks of CPU time a process has used.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Fields after ") " start at field 3 (state); skipping 11 of them leaves utime and stime, fields
  // 14 and 15 of proc's stat.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 0; i < 11; ++i) rest >> field;
  rest >> utime >> stime;
  return utime + stime;
}

TEST_F(TaskTest, SupervisorIdlesWhileAStoppedGroupDrains) {
  // The leader ends at once on TERM; its child ignores TERM and lingers
  // until the grace period is over.
  start("drain", "(trap '' TERM; sleep 1000) & trap 'exit 0' TERM; wait");
  pid_t supervisor = supervisor_of("drain");
  ASSERT_GT(supervisor, 0);
  // Only the drain is measured: what the supervisor spent starting up is
  // taken off, since a sanitizer build on a busy machine can spend tens of
  // ticks there alone.
  long before = cpu_ticks(supervisor);
  // The signal call blocks until the group ends, up to the 2000 ms grace, so it runs on another
  // thread while CPU use is sampled here.
  auto signal = std::async(std::launch::async, [&] {
    return daemon->client({"task", "signal", "--id", "drain", "--grace-ms", "2000"});
  });
  // 1500 ms falls inside the 2000 ms grace, while the TERM-ignoring child still lingers.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  long used = cpu_ticks(supervisor) - before;
  RunResult r = signal.get();
  // The leader's TERM trap exits 0, and that code is what the task reports.
  EXPECT_EQ(r.json()["code"], 0) << r.out;
  // Polling every 50 ms costs next to nothing; a busy loop would use about
  // a hundred ticks in that time.
  EXPECT_LT(used, 30);
}

TEST_F(TaskTest, LifetimeExpiryStopsAndReportsExpired) {
  // The 15 s wait below leaves room beyond the 1 s lifetime plus the stop's grace.
  start("short", "sleep 1000", {"--max-lifetime-secs", "1"});
  nlohmann::json s;
  ASSERT_TRUE(eventually(
      [&] {
        s = status("short");
        return s["state"] == "exited";
      },
      std::chrono::seconds(15)));
  EXPECT_EQ(s["expired"], true);
  EXPECT_EQ(s["signal"], "TERM");
  // The stop caused by expiry records a 2000 ms grace and expired true.
  EXPECT_EQ(read_file(home / "tasks/short.stop"), "{\"grace_ms\":2000,\"expired\":true}\n");
  EXPECT_EQ(read_file(home / "tasks/short.expired"), "true\n");
}

TEST_F(TaskTest, DuplicateIdIsRefusedAndChangesNothing) {
  start("dup", "true");
  wait_ended("dup");
  std::string request_before = read_file(home / "tasks/dup.request");
  RunResult again = daemon->client({"task", "start", "--id", "dup", "--command", "echo other"});
  // Error 17 is EEXIST; the earlier request record must stay byte for byte the same.
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.json()["error"],
            "task id already reserved or log cannot be created: File exists (os error 17)");
  EXPECT_EQ(read_file(home / "tasks/dup.request"), request_before);
}

TEST_F(TaskTest, TaskSeesOnlyItsStandardDescriptors) {
  start("fds", "ls /proc/self/fd");
  wait_ended("fds");
  // ls itself holds one more descriptor for the directory it lists.
  EXPECT_EQ(read_file(home / "tasks/fds.log"), "0\n1\n2\n3\n");
}

TEST_F(TaskTest, CommandFromEnvironment) {
  // The command text comes from RADU_CMD in the client's environment, and the request record
  // stores the resolved text.
  RunResult r = daemon->client(
      {"task", "start", "--id", "env", "--command-env", "RADU_CMD", "--cwd", home.path()},
      {{"RADU_CMD", "echo from-env"}});
  ASSERT_EQ(r.status, 0) << r.out;
  wait_ended("env");
  EXPECT_EQ(read_file(home / "tasks/env.log"), "from-env\n");
  EXPECT_NE(read_file(home / "tasks/env.request").find("\"command\":\"echo from-env\""),
            std::string::npos);
}

TEST_F(TaskTest, WorkingDirectoryIsCanonical) {
  ::mkdir((home / "real").c_str(), 0755);
  ::symlink((home / "real").c_str(), (home / "link").c_str());
  RunResult r =
      daemon->client({"task", "start", "--id", "cwd", "--command", "pwd", "--cwd", home / "link"});
  ASSERT_EQ(r.status, 0) << r.out;
  wait_ended("cwd");
  char real[4096];
  // home is resolved too, since its own path may pass through symlinks.
  ASSERT_NE(::realpath((home / "real").c_str(), real), nullptr);
  EXPECT_EQ(read_file(home / "tasks/cwd.log"), std::string(real) + "\n");
}

TEST_F(TaskTest, StartRefusals) {
  write_file(home / "file", "x");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--id", "a", "--command", "true", "--cwd", home / "file"}, "cwd is not a directory"},
      {{"--id", "a", "--command", "true", "--max-lifetime-secs", "0"}, "invalid max lifetime"},
      {{"--id", "a", "--command", "true", "--max-lifetime-secs", "18446744073709552"},
       "invalid max lifetime"},
      {{"--id", "a", "--command", "true", "--ring-session", "a/b"}, "invalid ring session"},
      {{"--id", "a", "--command", "true", "--ship-url", "https://door"},
       "ship url, token and stream must be given together"},
      {{"--id", "a", "--command", "true", "--cwd", home / "missing"},
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // Every case uses id "a", so the check on a.log below covers all of them.
    std::vector<std::string> args = {"task", "start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = daemon->client(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // Nothing was reserved by a refused start.
  struct stat st;
  EXPECT_NE(::stat((home / "tasks/a.log").c_str(), &st), 0);
}

TEST_F(TaskTest, SignalRefusesAVanishedTask) {
  write_file(home / "tasks/ghost.log", "");
  // Records are written by hand for a task that no supervisor started; the daemon must refuse to
  // signal pid 999999, write no .stop, and report the task vanished.
  write_file(home / "tasks/ghost.meta",
             "{\"id\":\"ghost\",\"pid\":999999,\"pgid\":999999,\"startTime\":1,\"bootId\":\"x\","
             "\"startedAt\":1,"
             "\"maxLifetimeSecs\":10}");
  write_file(home / "tasks/ghost.pgid", "999999\n");
  RunResult r = daemon->client({"task", "signal", "--id", "ghost"});
  EXPECT_EQ(r.json()["error"], "task vanished; refusing to signal a mismatched process");
  struct stat st;
  EXPECT_NE(::stat((home / "tasks/ghost.stop").c_str(), &st), 0);
  EXPECT_EQ(status("ghost")["state"], "vanished");
}

#ifdef RADU_TEST_HOOKS
// Plain http to 127.0.0.1 is a shipping target only when the test build's
// switch is set, for the client's check and the daemon's alike.
TEST(ShipTarget, LoopbackHttpNeedsTheTestSwitch) {
  const std::vector<std::string> ship = {"--ship-url", "http://127.0.0.1:9", "--ship-stream", "i/t",
                                         "token"};
  {
    TempDir home;
    Daemon daemon(home.path());
    RunResult r = daemon.start_task("a", "true", home.path(), ship);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.json()["error"], "ship url must be an https:// origin over a secure scheme");
  }
  TempDir home;
  // The switch is given to both the daemon and the client, since each checks the URL.
  const EnvChanges on = {{"TANDOR_RADU_TEST_LOOPBACK_HTTP", "1"}};
  Daemon daemon(home.path(), RADU_BINARY, on);
  RunResult r =
      daemon.client({"task", "start", "--id", "b", "--command", "true", "--cwd", home.path(),
                     "--ship-url", "http://127.0.0.1:9", "--ship-stream", "i/t", "token"},
                    on);
  EXPECT_EQ(r.status, 0) << r.out << daemon.log();
  // The accepted URL is kept in the task's .ship record.
  EXPECT_NE(read_file(home.path() + "/tasks/b.ship").find("\"url\":\"http://127.0.0.1:9\""),
            std::string::npos);
}
#endif

TEST(TaskClient, CommandVariableMissingFailsBeforeConnecting) {
  TempDir home;
  // No daemon runs here, and std::nullopt removes RADU_NOT_SET from the environment.
  RunResult r = run({"task", "start", "--id", "a", "--command-env", "RADU_NOT_SET"},
                    {{"TANDOR_HOME", home.path()}, {"RADU_NOT_SET", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"], "command environment variable is missing or not UTF-8");
}

TEST(Supervisor, LaunchErrorForAMissingDirectory) {
  TempDir tasks;
  write_file(tasks / "w.log", "");
  write_file(tasks / "w.request",
             "{\"command\":\"true\",\"cwd\":\"/"
             "nonexistent-radu\",\"max_lifetime_secs\":5,\"stderr\":\"merge\","
             "\"ring_session\":null}\n");
  // The supervisor is run directly with the tasks directory, the task id and a ring path.
  RunResult r = run({"__worker", tasks.path(), "w", "/nonexistent/ring.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(read_file(tasks / "w.launch-error"),
            "cannot enter the working directory /nonexistent-radu: No such file or directory (os "
            "error 2)");
  struct stat st;
  // A failed launch writes .launch-error and no .meta.
  EXPECT_NE(::stat((tasks / "w.meta").c_str(), &st), 0);
}

}  // namespace
}  // namespace radu::e2e
