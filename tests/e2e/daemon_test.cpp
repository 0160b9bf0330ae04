// The daemon over its socket: line limits and deadlines, routing, the error
// answers, the one-round rule, and stopping.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

// Each test gets a fresh daemon in its own temporary home; the optional lets a test stop, reset
// and start it again. ask sends one line to the socket and returns the answer.
class DaemonTest : public ::testing::Test {
 protected:
  TempDir home;
  std::optional<Daemon> daemon;
  void SetUp() override { daemon.emplace(home.path()); }
  std::string ask(const std::string& line) { return request(daemon->socket(), line); }
};

// Trailing spaces, "\r" and unknown keys are accepted, but a second JSON value on the line is not;
// max_bytes of 16,777,217 and grace_ms of 60,001, each one past its limit, are refused.
TEST_F(DaemonTest, AnswersTableOfFrames) {
  struct Case {
    std::string line;
    std::string answer;
  } cases[] = {
      {"{\"op\":\"list\"}\n", "[]\n"},
      {"{\"op\":\"list\",\"extra\":1} \r \n", "[]\n"},
      {"{\"op\":\"status\",\"id\":[]}\n", "[]\n"},
      {"\n",
       "{\"error\":\"invalid request frame: EOF while parsing a value at line 2 column 0\"}\n"},
      {"{\"op\":\"list\"} {}\n",
       "{\"error\":\"invalid request frame: trailing characters at line 1 column 15\"}\n"},
      {"{\"op\":\"stop\"}\n",
       "{\"error\":\"unknown variant `stop`, expected one of `start`, `status`, `log`, `signal`, "
       "`list`\"}\n"},
      {"{\"op\":\"status\",\"id\":\"a\"}\n",
       "{\"error\":\"invalid type: string \\\"a\\\", expected a sequence\"}\n"},
      {"{\"op\":\"sync\",\"direction\":1,\"plan\":{}}\n",
       "{\"error\":\"invalid sync request: invalid type: integer `1`, expected string or map\"}\n"},
      {"{\"op\":\"sync\",\"direction\":\"down\"}\n",
       "{\"error\":\"invalid sync request: missing field `plan`\"}\n"},
      {"{\"op\":\"log\",\"id\":\"a/b\",\"offset\":0,\"max_bytes\":1}\n",
       "{\"error\":\"id must be a nonempty filename of at most 200 bytes\"}\n"},
      {"{\"op\":\"log\",\"id\":\"nope\",\"offset\":0,\"max_bytes\":16777217}\n",
       "{\"error\":\"max-bytes exceeds 16 MiB\"}\n"},
      {"{\"op\":\"log\",\"id\":\"nope\",\"offset\":0,\"max_bytes\":1}\n",
       "{\"error\":\"No such file or directory (os error 2)\"}\n"},
      {"{\"op\":\"signal\",\"id\":\"nope\",\"grace_ms\":60001}\n",
       "{\"error\":\"grace-ms exceeds 60000\"}\n"},
      {"{\"op\":\"status\",\"id\":[\"nope\"]}\n",
       "[{\"code\":null,\"endedAt\":null,\"id\":\"nope\",\"logBytes\":null,\"signal\":null,"
       "\"state\":\"unknown\"}]\n"},
      {"{\"op\":\"start\",\"id\":\"x\",\"max_lifetime_secs\":5}\n",
       "{\"error\":\"missing command in start request\"}\n"},
      {"{\"op\":\"start\",\"id\":\"x\",\"command\":\"true\",\"max_lifetime_secs\":0}\n",
       "{\"error\":\"invalid max lifetime\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.line), c.answer) << c.line;
}

// A frame must end in a newline; empty or unterminated input gets the same answer as an oversized
// one.
TEST_F(DaemonTest, LineWithoutNewlineOrEmptyIsRefused) {
  EXPECT_EQ(ask("{\"op\":\"list\"}"), "{\"error\":\"invalid or oversized request frame\"}\n");
  EXPECT_EQ(ask(""), "{\"error\":\"invalid or oversized request frame\"}\n");
}

TEST_F(DaemonTest, EightMebibyteLimitIsExact) {
  // {"op":"list","pad":"…"} + "\n" of exactly 8,388,608 bytes parses.
  const std::string head = "{\"op\":\"list\",\"pad\":\"";
  const std::string tail = "\"}\n";
  // The head is 20 bytes and the tail 3, newline included, so 8,388,585 "a"s bring the frame to
  // exactly 8,388,608 bytes.
  std::string exact = head + std::string(8388608 - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), 8388608u);
  EXPECT_EQ(ask(exact), "[]\n");
  // One more byte, 8,388,609 in all, is refused.
  std::string over = head + std::string(8388609 - head.size() - tail.size(), 'a') + tail;
  EXPECT_EQ(ask(over), "{\"error\":\"invalid or oversized request frame\"}\n");
}

// The read waits up to 20 s; the answer must be the time-out error, and at least 9 s must pass,
// which leaves slack around the 10 s deadline.
TEST_F(DaemonTest, SilentClientTimesOutAfterTenSeconds) {
  int fd = connect_unix(daemon->socket());
  ASSERT_GE(fd, 0);
  auto started = std::chrono::steady_clock::now();
  std::string answer = read_to_end(fd, std::chrono::seconds(20));
  auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  EXPECT_EQ(answer, "{\"error\":\"request timed out\"}\n");
  EXPECT_GE(waited, std::chrono::seconds(9));
}

// Mode 0600 means only the owner may connect; stopping must exit 0 and remove the socket file.
TEST_F(DaemonTest, SocketIsPrivateAndRemovedOnInterrupt) {
  struct stat st;
  ASSERT_EQ(::stat(daemon->socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(daemon->stop(), 0) << daemon->log();
  EXPECT_NE(::stat(daemon->socket().c_str(), &st), 0);
}

// SIGTERM must end the daemon with exit status 0 and remove its socket, as the interrupt does.
TEST_F(DaemonTest, StopSignalEndsTheDaemonLikeInterrupt) {
  ::kill(daemon->pid(), SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(daemon->pid(), &status, 0), daemon->pid());
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st;
  EXPECT_NE(::stat(daemon->socket().c_str(), &st), 0);
  daemon.reset();  // already gone; the destructor must not hang
}

// A second serve on the same home must refuse while the first still answers on the socket.
TEST_F(DaemonTest, LiveSocketIsNotTakenOverStaleOneIs) {
  RunResult second = run({"serve"}, {{"TANDOR_HOME", home.path()}});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.out.find("already serving"), std::string::npos) << second.out;
  EXPECT_EQ(ask("{\"op\":\"list\"}\n"), "[]\n");  // the first one still serves

  // A daemon killed hard leaves its socket file; the next one replaces it.
  ::kill(daemon->pid(), SIGKILL);
  ::waitpid(daemon->pid(), nullptr, 0);
  daemon.reset();
  struct stat st;
  // After SIGKILL the socket file is still there, so the new daemon must replace it and answer.
  ASSERT_EQ(::stat((home / "run/tandor-radu.sock").c_str(), &st), 0);
  daemon.emplace(home.path());
  EXPECT_EQ(ask("{\"op\":\"list\"}\n"), "[]\n");
}

// "run" is a regular file: bin is created before run fails with EEXIST, and tasks, which comes
// later, is never made.
TEST(DaemonStart, LayoutDirectoryThatIsAFileFailsAfterCreatingBin) {
  TempDir home;
  write_file(home / "run", "not a directory");
  RunResult r = run({"serve"}, {{"TANDOR_HOME", home.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json(), nlohmann::json({{"error", "File exists (os error 17)"}}));
  struct stat st;
  EXPECT_EQ(::stat((home / "bin").c_str(), &st), 0);
  EXPECT_NE(::stat((home / "tasks").c_str(), &st), 0);
}

// A null plan gets past request parsing and is refused while reading the plan for the down
// direction.
TEST_F(DaemonTest, SyncRoundsReadTheirPlanAsTheRecordOfTheirDirection) {
  EXPECT_EQ(ask("{\"op\":\"sync\",\"direction\":\"down\",\"plan\":null}\n"),
            "{\"error\":\"invalid sync down plan: invalid type: null, expected struct RawDownPlan "
            "at line 1 column 4\"}\n");
}

// The client prints the daemon's answer as it came: "[]" with status 0, an error object with
// status 1.
TEST_F(DaemonTest, ClientCommandsPrintTheAnswer) {
  RunResult list = daemon->client({"task", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "[]\n");
  RunResult bad = daemon->client({"task", "log", "--id", "missing"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "{\"error\":\"No such file or directory (os error 2)\"}\n");
}

TEST(DaemonStart, RunningOutOfDescriptorsIsSurvived) {
  TempDir home;
  // A daemon allowed only a few descriptors: holding connections open makes
  // its accepts fail with EMFILE.
  Daemon daemon(home.path(), "/bin/sh", {}, {"-c", "ulimit -n 24; exec \"$0\" serve", RADU_BINARY});
  std::vector<int> held;
  // 30 connections exceed the 24-descriptor limit; only those that succeed are kept to be closed
  // later.
  for (int i = 0; i < 30; ++i) {
    int fd = connect_unix(daemon.socket());
    if (fd >= 0) held.push_back(fd);
  }
  // eventually polls until the log shows the failed accept; after the descriptors are freed, the
  // daemon must answer again within 20 s.
  ASSERT_TRUE(eventually([&] {
    return daemon.log().find("accept failed; retrying") != std::string::npos;
  })) << daemon.log();
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually([&] { return request(daemon.socket(), "{\"op\":\"list\"}\n") == "[]\n"; },
                         std::chrono::seconds(20)));
  EXPECT_EQ(daemon.stop(), 0) << daemon.log();
}

// No daemon runs in this home; the error must begin with the socket path and is followed by the
// system's reason, and rfind at position 0 tests that prefix.
TEST(Client, UnreachableDaemon) {
  TempDir home;
  RunResult list = run({"task", "list"}, {{"TANDOR_HOME", home.path()}});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.json()["error"].get<std::string>().rfind(
                "serve unavailable at " + home.path() + "/run/tandor-radu.sock: ", 0),
            0u)
      << list.out;
}

}  // namespace
}  // namespace radu::e2e
