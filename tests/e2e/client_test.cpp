// The client commands against a scripted stand-in daemon: what they send,
// and how they treat each kind of answer.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/fake_daemon.hpp"
#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

TEST(Client, AnswersTurnIntoOutputAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
    int status;
    std::string out;
  } cases[] = {
      // Part of a line is read as it came.
      {{"task", "list"},
       "[{\"id\":",
       1,
       "{\"error\":\"invalid daemon response: EOF while parsing a value at line 1 column 7\"}\n"},
      {{"task", "list"}, "[]", 0, "[]\n"},
      {{"reexec"},
       "{\"version\":",
       1,
       "{\"error\":\"invalid daemon response: EOF while parsing a value at line 1 column 11\"}\n"},
      {{"task", "list"}, "{\"error\":\"x\",\"id\":\"a\"}\n", 1, "{\"error\":\"x\"}\n"},
      {{"task", "list"}, "{\"error\":5}\n", 1, "{\"error\":\"daemon error\"}\n"},
      {{"task", "list"},
       "not json\n",
       1,
       "{\"error\":\"invalid daemon response: expected ident at line 1 column 2\"}\n"},
      {{"task", "list"}, "{\"b\":1, \"a\":[1, 2]}\n", 0, "{\"a\":[1,2],\"b\":1}\n"},
      {{"reexec"}, "{\"version\":\"0.14.7\"}\n", 0, "{\"version\":\"0.14.7\"}\n"},
  };
  for (const auto& c : cases) {
    TempDir home;
    FakeDaemon fake(home.path(), c.answer);
    RunResult r = run(c.args, {{"TANDOR_HOME", home.path()}});
    EXPECT_EQ(r.status, c.status) << c.answer;
    EXPECT_EQ(r.out, c.out) << c.answer;
  }
}

// A daemon that accepts and closes without writing: the `task` commands fail
// as on an answer that is no JSON, `reexec` and `sync` each say so in their
// own words, and `sync` with its own status.
TEST(Client, AConnectionClosedUnansweredFailsEachCommandInItsOwnWords) {
  TempDir home;
  write_file(home / "plan.json", R"({"door":"https://d","token":"t","files":[]})");
  const std::string eof =
      "{\"error\":\"invalid daemon response: EOF while parsing a value at line 1 column 0\"}\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"task", "list"}, 1, eof},
      {{"task", "status", "--id", "a"}, 1, eof},
      {{"task", "log", "--id", "a"}, 1, eof},
      {{"task", "signal", "--id", "a"}, 1, eof},
      {{"task", "start", "--id", "t", "--command", "true", "--cwd", home.path()}, 1, eof},
      {{"reexec"},
       1,
       "{\"error\":\"serve closed the connection without answering the re-exec\"}\n"},
      {{"sync", "--direction", "down", "--plan", home / "plan.json"},
       2,
       "{\"error\":\"the daemon closed the connection without an answer\"}\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake(home.path(), "");
    RunResult r = run(c.args, {{"TANDOR_HOME", home.path()}});
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // The request went out whole before the daemon closed.
    const std::string request = fake.received();
    EXPECT_TRUE(!request.empty() && request.back() == '\n') << c.args[0];
  }
}

TEST(Client, FramesAsSent) {
  TempDir home;
  char cwd[4096];
  ASSERT_NE(::realpath(home.path().c_str(), cwd), nullptr);
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"task", "status", "--id", "a", "--id", "b"}, "{\"op\":\"status\",\"id\":[\"a\",\"b\"]}\n"},
      {{"task", "log", "--id", "a"},
       "{\"op\":\"log\",\"id\":\"a\",\"offset\":0,\"max_bytes\":65536}\n"},
      {{"task", "signal", "--id", "a"}, "{\"op\":\"signal\",\"id\":\"a\",\"grace_ms\":2000}\n"},
      {{"task", "list"}, "{\"op\":\"list\"}\n"},
      {{"reexec"}, "{\"op\":\"reexec\"}\n"},
      {{"task", "start", "--id", "t", "--command", "sleep 5", "--cwd", "."},
       "{\"op\":\"start\",\"id\":\"t\",\"command\":\"sleep 5\",\"cwd\":\"" + std::string(cwd) +
           "\",\"max_lifetime_secs\":7200,\"stderr\":\"merge\",\"ring_session\":null,\"ship_url\":"
           "null,"
           "\"ship_stream\":null,\"ship_file\":[]}\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon fake(home.path(), "[]\n");
    // Run from inside the home, so that "--cwd ." names it.
    std::vector<std::string> args = {"-c", "cd \"$1\" && shift && exec \"$@\"", "sh", home.path(),
                                     RADU_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, {{"TANDOR_HOME", home.path()}}, "/bin/sh");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(fake.received(), c.line);
  }
}

}  // namespace
}  // namespace radu::e2e
