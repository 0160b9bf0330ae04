/*
 * Tests the agent's checks on a new session's settings. It covers the permission mode under the
 * bypass switch, whole-component directory containment, and how a requested working directory
 * resolves against the registered directories. Each test walks a case table and compares the
 * accepted value, or the rendered refusal, against one expected string.
 */
#include "agent/policy.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

using test_support::outcome;
using test_support::TempDir;

// Mode names must match exactly, letter case included. An absent mode becomes default, and an
// empty one is refused with nothing after "got ". Only bypassPermissions depends on the switch.
TEST(CheckPermissionMode, AcceptsTheFourModesUnderTheBypassSwitch) {
  struct Case {
    std::optional<std::string> mode;
    bool allow_bypass;
    std::string expected;  // the mode, or the refusal
  };
  const std::string unknown =
      "permission_mode must be default, acceptEdits, plan or bypassPermissions, got ";
  const std::vector<Case> cases = {
      {std::nullopt, false, "default"},
      {std::string("default"), false, "default"},
      {std::string("acceptEdits"), false, "acceptEdits"},
      {std::string("plan"), false, "plan"},
      {std::string("Plan"), false, unknown + "Plan"},
      {std::string(""), true, unknown},
      {std::string("bypassPermissions"), false,
       "this machine does not allow bypassPermissions (started with --allow-bypass false)"},
      {std::string("bypassPermissions"), true, "bypassPermissions"},
      {std::string("bypasspermissions"), true, unknown + "bypasspermissions"},
  };
  for (const Case& c : cases) {
    // A refusal is rendered to text, so both outcomes compare against one string. The trace names
    // the mode, or "<absent>".
    auto mode = check_permission_mode(c.mode, c.allow_bypass);
    EXPECT_EQ(mode ? *mode : mode.error().render(), c.expected) << c.mode.value_or("<absent>");
  }
}

// Containment holds only on a component boundary, so /w/a holds /w/a/b but not /w/ab. The root
// holds every path, and a trailing slash on the path makes no difference.
TEST(DirContains, ComparesWholeComponents) {
  struct Case {
    std::string dir, path;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"/w/a", "/w/a", true},  {"/w/a", "/w/a/b", true}, {"/w/a", "/w/ab", false},
      {"/w/a", "/w", false},   {"/", "/w/a", true},      {"/w/a", "/x/w/a", false},
      {"/w/a", "/w/a/", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dir_contains(c.dir, c.path), c.contains) << c.dir << " " << c.path;
}

// A registered directory w/a beside w/ab and w/out; w/a holds a link to
// w/out and a link back into itself.
TEST(CheckCwd, ResolvesAndKeepsTheCwdInsideARegisteredDirectory) {
  TempDir tmp;
  // The temporary directory is canonicalised first because check_cwd answers with resolved paths,
  // and the expected values are built from this root. realpath allocates its result, which is
  // freed just below.
  char* r = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(r, nullptr);
  const std::string root = r;
  ::free(r);
  for (const char* d : {"/w", "/w/a", "/w/a/sub", "/w/ab", "/w/out"})
    ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((root + "/w/out").c_str(), (root + "/w/a/escape").c_str()), 0);
  // A relative link target resolves against the link's own directory. So inner leads to w/a/sub
  // and stays inside w/a, while escape leads out to w/out.
  ASSERT_EQ(::symlink("sub", (root + "/w/a/inner").c_str()), 0);
  const std::vector<std::string> dirs = {root + "/w/a"};

  struct Case {
    std::string cwd;
    std::string expected;  // the canonical cwd, or the refusal
  };
  // Dot segments and links are resolved before containment is judged, so w/a/.. lands on w, which
  // is outside. The path cut by a NUL byte is refused as missing rather than resolved to its
  // existing prefix.
  const std::vector<Case> cases = {
      {"", "cwd must be an absolute path"},
      {"relative/dir", "cwd must be an absolute path"},
      {"/no/such/dir", "cwd does not exist"},
      {root + "/w/a", root + "/w/a"},
      {root + "/w/a/./sub/..", root + "/w/a"},
      {root + "/w/a/inner", root + "/w/a/sub"},
      {root + "/w/ab", "cwd is outside the registered directories"},
      {root + "/w/a/escape", "cwd is outside the registered directories"},
      {root + "/w/a/..", "cwd is outside the registered directories"},
      {root + "/w/a/sub" + std::string(1, '\0') + "/x", "cwd does not exist"},
  };
  for (const Case& c : cases) {
    auto cwd = check_cwd(dirs, c.cwd);
    EXPECT_EQ(cwd ? *cwd : cwd.error().render(), c.expected) << c.cwd;
  }
  // With no registered directories, even an existing cwd is outside.
  EXPECT_EQ(outcome(check_cwd({}, root + "/w/a")), "cwd is outside the registered directories");
}

}  // namespace
}  // namespace radu::agent
