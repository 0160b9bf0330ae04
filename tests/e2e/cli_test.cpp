// The binary's own answers: help, version, info, layout resolution and the
// refusals that need no daemon.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/harness.hpp"

namespace radu::e2e {
namespace {

// Each help form, including help under a subcommand, prints one JSON object whose only key is
// "help", with status 0 and nothing on stderr.
TEST(Cli, HelpIsAnAnswerWithStatusZero) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"task", "start", "--help"}}) {
    RunResult r = run(args);
    // args[0] labels the case; for the subcommand form that is only "task".
    EXPECT_EQ(r.status, 0) << args[0];
    auto answer = r.json();
    ASSERT_TRUE(answer.contains("help"));
    EXPECT_EQ(answer.size(), 1u);
    EXPECT_EQ(r.err, "");
  }
}

// With no arguments the answer is an error whose text lists the commands; "version", one of them,
// serves as the marker.
TEST(Cli, NoArgumentsIsAnErrorHoldingTheHelp) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 1);
  auto answer = r.json();
  ASSERT_TRUE(answer.contains("error"));
  EXPECT_NE(answer["error"].get<std::string>().find("version"),
            std::string::npos);  // lists the commands
}

// "--version" and "-V" are refused as usage errors, since only the version subcommand answers; a
// negative offset is refused too.
TEST(Cli, UsageErrorsEndWithStatusOne) {
  for (auto args :
       std::vector<std::vector<std::string>>{{"--version"},
                                             {"-V"},
                                             {"version", "--version"},
                                             {"task", "log", "--id", "t", "--offset", "-1"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(r.json().contains("error"));
  }
}

// The version answer is JSON even without --json, and both outputs are identical byte for byte.
TEST(Cli, VersionAnswerIsTheSameWithAndWithoutJson) {
  RunResult plain = run({"version"});
  RunResult json = run({"version", "--json"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out, json.out);
  EXPECT_EQ(plain.out,
            "{\"handoff\":1,\"name\":\"tandor-radu\",\"protocol\":1,\"target\":\"x86_64-unknown-"
            "linux-gnu\","
            "\"version\":\"0.14.7\"}\n");
}

// With TANDOR_HOME set to a temporary directory, the socket and tasks paths are derived below it.
TEST(Cli, InfoReportsTheLayout) {
  TempDir home;
  RunResult r = run({"info"}, {{"TANDOR_HOME", home.path()}});
  ASSERT_EQ(r.status, 0) << r.out;
  auto a = r.json();
  EXPECT_EQ(a["home"], home.path());
  EXPECT_EQ(a["socket"], home.path() + "/run/tandor-radu.sock");
  EXPECT_EQ(a["tasksDir"], home.path() + "/tasks");
  EXPECT_EQ(a["name"], "tandor-radu");
  EXPECT_EQ(a["protocol"], 1);
  EXPECT_EQ(a["version"], "0.14.7");
  EXPECT_EQ(a["capabilities"],
            nlohmann::json({"tasks", "lifetime", "ring-session", "command-env", "sync",
                            "sync-round-timeout", "sync-deferred", "sync-unpack", "log-ship",
                            "archive-layers", "reexec"}));
  // Keys come out in ascending order.
  EXPECT_EQ(r.out.find("{\"capabilities\":"), 0u);
  // "socket" before "tasksDir" agrees with ascending key order, since "s" sorts before "t".
  EXPECT_LT(r.out.find("\"socket\""), r.out.find("\"tasksDir\""));
}

// The flags replace the derived paths, and a relative home is reported as given, not made
// absolute.
TEST(Cli, InfoWithOverridesAndRelativeHome) {
  RunResult r =
      run({"info", "--socket", "/tmp/s", "--state-dir", "/tmp/t"}, {{"TANDOR_HOME", "rel/home"}});
  ASSERT_EQ(r.status, 0) << r.out;
  auto a = r.json();
  EXPECT_EQ(a["home"], "rel/home");
  EXPECT_EQ(a["socket"], "/tmp/s");
  EXPECT_EQ(a["tasksDir"], "/tmp/t");
  // Without flags, "/run/tandor-radu.sock" is still appended to the relative home.
  RunResult below = run({"info"}, {{"TANDOR_HOME", "rel/home"}});
  EXPECT_EQ(below.json()["socket"], "rel/home/run/tandor-radu.sock");
}

// info only refuses an empty home, while serve-radu needs an absolute, existing, writable layout;
// the TANDOR_USER cases expect the effective user to be root.
TEST(Cli, LayoutResolutionFailures) {
  struct Case {
    std::vector<std::string> args;
    EnvChanges env;
    std::string error;
  } cases[] = {
      {{"info"}, {{"TANDOR_HOME", ""}}, "TANDOR_HOME must not be empty"},
      {{"serve-radu"}, {{"TANDOR_HOME", ""}}, "radu TANDOR_HOME must be an absolute directory"},
      {{"serve-radu"},
       {{"TANDOR_HOME", "relative"}},
       "radu TANDOR_HOME must be an absolute directory"},
      {{"serve-radu"},
       {{"TANDOR_HOME", "/nonexistent-radu-home"}},
       "radu Tandor layout unavailable or not writable; run the Tandor initializer"},
      {{"info"},
       {{"TANDOR_HOME", "/x"}, {"TANDOR_USER", ""}},
       "TANDOR_USER does not match effective OS user root; tandor-radu does not switch users"},
      {{"info"},
       {{"TANDOR_HOME", "/x"}, {"TANDOR_USER", "someone-else"}},
       "TANDOR_USER does not match effective OS user root; tandor-radu does not switch users"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.json(), nlohmann::json({{"error", c.error}}));
  }
  // A matching user passes, and info does not need "/x" to exist.
  RunResult same_user = run({"info"}, {{"TANDOR_HOME", "/x"}, {"TANDOR_USER", "root"}});
  EXPECT_EQ(same_user.status, 0);
}

TEST(Cli, HomeFallsBackToDotTandorUnderHome) {
  // /tandor is absent or not usable on the test machine unless somebody made it.
  struct stat st;
  // An existing /tandor would be chosen before HOME, so the fallback could not be seen.
  if (::stat("/tandor", &st) == 0) GTEST_SKIP() << "/tandor exists here";
  // TANDOR_HOME is given as nullopt here, not as an empty string, so the home comes from HOME plus
  // "/.tandor"; with HOME empty the run fails instead.
  RunResult r = run({"info"}, {{"TANDOR_HOME", std::nullopt}, {"HOME", "/home/u"}});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.json()["home"], "/home/u/.tandor");
  RunResult none = run({"info"}, {{"TANDOR_HOME", std::nullopt}, {"HOME", ""}});
  EXPECT_EQ(none.json(),
            nlohmann::json({{"error", "HOME is required when /tandor is unavailable"}}));
}

// Every layout directory except logs exists, so serve-radu names logs while info accepts the same
// layout; once logs is made, serve-radu still refuses for lack of sandbox isolation, even with
// --socket given.
TEST(Cli, ServeRaduChecksTheStrictLayoutThenRefuses) {
  TempDir home;
  for (const char* d : {"bin", "run", "tasks", "state"}) ::mkdir((home / d).c_str(), 0755);
  RunResult missing_logs = run({"serve-radu"}, {{"TANDOR_HOME", home.path()}});
  EXPECT_EQ(
      missing_logs.json()["error"],
      "radu Tandor layout directory logs unavailable or not writable; run the Tandor initializer");
  EXPECT_EQ(run({"info"}, {{"TANDOR_HOME", home.path()}}).status, 0);

  ::mkdir((home / "logs").c_str(), 0755);
  RunResult r = run({"serve-radu", "--socket", "/tmp/elsewhere"}, {{"TANDOR_HOME", home.path()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.json()["error"], "serve-radu requires Linux sandbox isolation and subreaper");
}

// The internal modes check their arguments in order: directory, then id, then the id's form; "a/b"
// holds a slash, so it is no single filename.
TEST(Cli, InternalModeArgumentChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"__worker"}, "missing internal directory"},
      {{"__worker", "/tmp"}, "missing internal id"},
      {{"__leader", "/tmp", "a/b"}, "id must be a nonempty filename of at most 200 bytes"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.json(), nlohmann::json({{"error", c.error}}));
  }
  // A name that merely begins like an internal mode goes to the parser.
  RunResult r = run({"__workers"});
  EXPECT_EQ(r.status, 1);
  // The parser's error names the unknown command as it was typed.
  EXPECT_NE(r.json()["error"].get<std::string>().find("__workers"), std::string::npos);
}

}  // namespace
}  // namespace radu::e2e
