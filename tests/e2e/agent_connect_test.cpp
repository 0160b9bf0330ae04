// `agent connect` up to the dial: the not-connected answer, the error
// answers of its arguments and the log file that takes its output. The
// configurations here name the credential file /c, which does not exist:
// each reaches the dial loop's setup, whose first check answers that.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

// Every configuration in this file names the missing credential file /c, so each run that gets as
// far as the dial setup ends with this one line, on stdout or in the log file.
const std::string kNoCredential =
    R"x({"error":"--credential-file /c is not readable: No such file or directory (os error 2)"})x";

// The error answer line holding `text`.
std::string error_line(const std::string& text) {
  // Dumping through nlohmann::json escapes any quote or backslash in `text`, such as one inside a
  // temporary path, so the expected line is the exact JSON the command prints; the newline ends
  // the single answer line.
  return nlohmann::json{{"error", text}}.dump() + "\n";
}

// A connect.json with the required keys and `extra` members appended.
std::string connect_json(const std::string& extra = "") {
  // `extra` is pasted after the adapter member and before the closing brace, so it must begin with
  // a comma: `,"env":{}` gives `...,"adapter":"/a.js","env":{}}`, and an empty `extra` gives the
  // smallest accepted file.
  return R"({"socket_url":"wss://p.example","credential_file":"/c","dirs":["/w=coder"],)"
         R"("adapter":"/a.js")" +
         extra + "}";
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // A failed stat answers 0, so a log that was never created fails the mode check instead of
  // aborting the test.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file-type bits and keeps permissions plus setuid, setgid and sticky, so a
  // plain 0600 file compares equal to 0600u.
  return st.st_mode & 07777;
}

TEST(AgentConnect, MissingEnvironmentFileIsNotConnected) {
  TempDir home;
  // HOME points at an empty directory, so the environment's connect.json is absent; that is
  // answered with status 0 and a not_connected line, not with an error.
  RunResult r = run({"agent", "connect", "--config-env", "prod-2"}, {{"HOME", home.path()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"config":")" + home.path() +
                       R"(/.tandor/cli/connect/prod-2/connect.json","status":"not_connected"})"
                       "\n");
  EXPECT_EQ(r.err, "");
}

TEST(AgentConnect, ErrorAnswers) {
  TempDir dir;
  write_file(dir / "bad.json", R"({"debug":1})");
  write_file(dir / "nodirs.json", R"({"socket_url":"wss://p","credential_file":"/c","dirs":[],)"
                                  R"("adapter":"/a.js"})");
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string error;
  };
  // Each case must exit with status 1 and print exactly its error line; std::nullopt in a case's
  // environment is the case whose expected error says HOME is not set.
  const std::vector<Case> cases = {
      {{}, {}, "--dir is required (or pass --config / --config-env)"},
      {{"--dir", "/w", "--socket-url", "wss://x"},
       {},
       "--credential-file is required (or pass --config / --config-env)"},
      {{"--config-env", "prod"},
       {{"HOME", std::nullopt}},
       "HOME is not set, so --config-env has no file to read"},
      {{"--config-env", "Prod"}, {{"HOME", "/h"}}, "--config-env Prod is not an environment name"},
      {{"--config", dir / "missing.json"},
       {},
       "reading " + dir.file("missing.json") + ": No such file or directory (os error 2)"},
      {{"--config", dir / "missing.json", "--adapter", "/a.js"},
       {},
       "--config and --config-env take every argument from the file; pass no other connect flag"},
      {{"--config", dir / "nodirs.json"},
       {},
       "reading " + dir.file("nodirs.json") + ": connect.json names no directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"agent", "connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.out, error_line(c.error));
  }

  RunResult bad = run({"agent", "connect", "--config", dir / "bad.json"});
  EXPECT_EQ(bad.status, 1);
  // rfind with position 0 tests only the start of the message, so whatever follows the
  // unknown-field text is not pinned down.
  EXPECT_EQ(bad.json()["error"].get<std::string>().rfind(
                "reading " + dir.file("bad.json") +
                    ": connect.json is not a valid connect configuration: unknown field `debug`",
                0),
            0u)
      << bad.out;

  RunResult both = run({"agent", "connect", "--config", "a.json", "--config-env", "dev"});
  EXPECT_EQ(both.status, 1);
  EXPECT_NE(both.json()["error"].get<std::string>().find("cannot be used with"), std::string::npos);
}

TEST(AgentConnect, ConfigurationFromFlagsFileEnvironmentAndPipeReachesTheDialSetup) {
  TempDir home;
  // The environment name maps to HOME/.tandor/cli/connect/<name>/connect.json, the same path the
  // not-connected answer reports.
  std::filesystem::create_directories(home.path() + "/.tandor/cli/connect/dev");
  write_file(home.path() + "/.tandor/cli/connect/dev/connect.json", connect_json(), 0600);
  write_file(home / "c.json", connect_json(R"(,"env":{"RADU_E2E_X":"1"})"), 0600);
  const std::vector<std::vector<std::string>> cases = {
      {"agent", "connect", "--dir", "/w", "--socket-url", "wss://x", "--credential-file", "/c",
       "--adapter", "/a.js"},
      {"agent", "connect", "--config-env", "dev"},
      {"agent", "connect", "--config", home / "c.json"},
  };
  for (const auto& args : cases) {
    RunResult r = run(args, {{"HOME", home.path()}});
    // Flags, a named environment and an explicit file all yield the same answer, so each source
    // reaches the same dial setup.
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, kNoCredential + "\n") << args.back();
  }
  // `--config <(...)`: the file is a pipe.
  RunResult piped = run({"-c", R"(exec "$0" agent connect --config <(printf '%s' "$1"))",
                         RADU_BINARY, connect_json()},
                        {}, "/bin/bash");
  // In the bash run above, $0 is the binary and $1 the JSON, and process substitution hands the
  // command a pipe instead of a regular file.
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.out, kNoCredential + "\n");
}

TEST(AgentConnect, AnswersGoToTheLogFile) {
  TempDir dir;
  std::string log = dir.path() + "/logs/deeper/connect.log";
  // Neither logs nor logs/deeper exists yet; the run must create both.
  write_file(dir / "c.json", connect_json(R"(,"log_file":")" + log + "\""), 0600);
  RunResult r = run({"agent", "connect", "--config", dir / "c.json"});
  EXPECT_EQ(r.status, 1);
  // Once the log is set up, the answer goes only there and stdout stays empty.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(log), kNoCredential + "\n");
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/logs/deeper"));

  // An existing log keeps its mode and content; the answer is appended.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  // Run again after widening the mode by hand, to show an existing log is appended to and its mode
  // left alone.
  r = run({"agent", "connect", "--config", dir / "c.json"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(log), kNoCredential + "\n" + kNoCredential + "\n");
  EXPECT_EQ(mode_of(log), 0644u);
}

TEST(AgentConnect, LogFileThatCannotBeSetUp) {
  TempDir dir;
  write_file(dir / "file", "");
  std::filesystem::create_directories(dir.path() + "/a-dir");
  struct Case {
    std::string log;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/file/sub/x.log", "creating " + dir.path() + "/file/sub: "},
      {dir.path() + "/a-dir",
       "opening the log " + dir.path() + "/a-dir: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    write_file(dir / "c.json", connect_json(R"(,"log_file":")" + c.log + "\""), 0600);
    RunResult r = run({"agent", "connect", "--config", dir / "c.json"});
    EXPECT_EQ(r.status, 1) << c.log;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind(c.error_start, 0), 0u) << r.out;
  }
}

TEST(AgentConnect, BadEnvPairFailsBeforeAnythingElse) {
  TempDir dir;
  std::string log = dir / "connect.log";
  // The three maps hold a name containing '=', an empty name and a value with an embedded NUL.
  for (std::string env : {R"({"A":"1","B=C":"2"})", R"({"":"1"})", R"({"A":"x\u0000y"})"}) {
    write_file(dir / "c.json", connect_json(R"(,"env":)" + env + R"(,"log_file":")" + log + "\""),
               0600);
    RunResult r = run({"agent", "connect", "--config", dir / "c.json"});
    EXPECT_EQ(r.status, 1) << env;
    EXPECT_EQ(r.json()["error"].get<std::string>().rfind(
                  "the env of the connect configuration cannot set the variable ", 0),
              0u)
        << r.out;
    // The log redirection comes after the environment: no log was opened.
    EXPECT_FALSE(std::filesystem::exists(log)) << env;
  }
}

// At real speed: a FIFO that nobody writes gives up after 5 s.
TEST(AgentConnect, FifoWithoutAWriterGivesUp) {
  TempDir dir;
  std::string fifo = dir / "c.json";
  // The FIFO has no writer at all, so this test waits out the whole five seconds before the answer
  // arrives.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  RunResult r = run({"agent", "connect", "--config", fifo});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, error_line("reading " + fifo + ": no data within 5 s"));
}

}  // namespace
}  // namespace radu::e2e
