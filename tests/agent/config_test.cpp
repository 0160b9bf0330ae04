/*
 * Tests for build_agent_config, which turns the --dir entries, the adapter path and the adapter
 * runtime into a checked config, and for resolve_adapter_runtime and credential_ledger_root. A
 * fixture builds a real tree in a temporary directory and keeps its canonical path in `real`, so
 * expected paths match resolved ones. PATH is set per test through ScopedEnv. The cases pin the
 * order of the checks, their exact error texts, how links and '..' resolve, and which PATH entries
 * a bare runtime name is searched in.
 */
#include "agent/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace radu::agent {
namespace {

using test_support::outcome;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

// A tree with two directories, an adapter file, a runtime, a link to it, a
// non-executable file of the same name in an earlier PATH entry, and a link
// to the first directory.
class AgentConfigTest : public ::testing::Test {
 protected:
  // bin/node is executable (0755) while plain/node is 0644, so a PATH search must pass over plain
  // to reach bin. node-link and a-link give symlinks to the runtime and to a directory.
  void SetUp() override {
    real = canonical_path(tmp.path());
    ASSERT_EQ(::mkdir((real + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((real + "/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((real + "/plain").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((real + "/bin").c_str(), 0755), 0);
    write_file(real + "/adapter.js", "#!/bin/sh\n", 0644);
    write_file(real + "/bin/node", "#!/bin/sh\n", 0755);
    write_file(real + "/plain/node", "#!/bin/sh\n", 0644);
    ASSERT_EQ(::symlink((real + "/bin/node").c_str(), (real + "/node-link").c_str()), 0);
    ASSERT_EQ(::symlink((real + "/a").c_str(), (real + "/a-link").c_str()), 0);
  }

  // Resolves links so expected paths agree with the resolved ones the config stores, even when the
  // temporary directory itself sits under a link. It falls back to the input when realpath fails.
  // realpath with a null buffer allocates the result, hence the free.
  static std::string canonical_path(const std::string& p) {
    char* r = ::realpath(p.c_str(), nullptr);
    std::string out = r ? r : p;
    ::free(r);
    return out;
  }

  TempDir tmp;
  std::string real;  // the temporary directory's canonical path
};

// Worked path: in a-link/../b the link resolves to real/a first, so '..' climbs from a's parent
// and the entry becomes real/b. a-link alone becomes real/a, and with the third entry real/a
// appears twice, in order. Only the entry with a name yields a binding, stored under the resolved
// path. The later checks pin the optional members left unset and the fixed limits.
TEST_F(AgentConfigTest, BuildsTheCheckedRecordWithTheFixedLimits) {
  ScopedEnv path("PATH", real + "/bin");
  std::vector<DirEntry> dirs = {{real + "/a-link/../b", std::nullopt},
                                {real + "/a-link", std::string("agent-x")},
                                {real + "/a", std::nullopt}};
  auto config = build_agent_config(dirs, real + "/./adapter.js", "node");
  ASSERT_TRUE(config) << config.error().render();
  // ".." applies to the link's target's parent; duplicates stay.
  EXPECT_EQ(config->dirs, (std::vector<std::string>{real + "/b", real + "/a", real + "/a"}));
  EXPECT_EQ(config->bindings, (std::vector<Binding>{{real + "/a", "agent-x"}}));
  EXPECT_EQ(config->adapter, real + "/adapter.js");
  EXPECT_EQ(config->adapter_runtime, real + "/bin/node");
  EXPECT_FALSE(config->tandor_cli);
  EXPECT_FALSE(config->tandor_env);
  EXPECT_FALSE(config->ledger_root);
  EXPECT_FALSE(config->allow_bypass);
  EXPECT_EQ(config->idle_timeout, std::chrono::seconds(1800));
  EXPECT_EQ(config->ended_retention, std::chrono::seconds(600));
  EXPECT_EQ(config->retained_events, 10000u);
  EXPECT_EQ(config->max_live, 16u);
  EXPECT_EQ(config->max_total, 64u);
}

// Each case lets every earlier check pass and the next one fail, so the list reads as the check
// order. Directories come first: at least one, then each in turn. The adapter comes next. The
// runtime comes last: empty, relative with a slash, not an executable file, not found on PATH.
TEST_F(AgentConfigTest, RefusesInCheckOrder) {
  ScopedEnv path("PATH", real + "/bin");
  struct Case {
    std::vector<DirEntry> dirs;
    std::string adapter;
    std::string runtime;
    std::string expected;
  };
  const std::string a = real + "/a";
  const std::string missing = real + "/missing";
  const std::vector<Case> cases = {
      // No directory wins over an unusable adapter and runtime.
      {{}, missing, "", "at least one --dir is required"},
      // The second directory fails with its own text; the adapter is not looked at.
      {{{a, std::nullopt}, {missing, std::string("agent")}},
       missing,
       "",
       "--dir " + missing + " is not usable: No such file or directory (os error 2)"},
      {{{a, std::nullopt}},
       missing,
       "node",
       "--adapter " + missing + " is not usable: No such file or directory (os error 2)"},
      {{{a, std::nullopt}}, real + "/adapter.js", "", "--adapter-runtime is empty"},
      {{{a, std::nullopt}},
       real + "/adapter.js",
       "./node",
       "--adapter-runtime must be a bare command name or an absolute path, got ./node"},
      {{{a, std::nullopt}},
       real + "/adapter.js",
       real + "/bin",
       "--adapter-runtime " + real + "/bin is not an executable file"},
      {{{a, std::nullopt}},
       real + "/adapter.js",
       real + "/plain/node",
       "--adapter-runtime " + real + "/plain/node is not an executable file"},
      {{{a, std::nullopt}},
       real + "/adapter.js",
       "nosuch",
       "--adapter-runtime nosuch was not found in any absolute PATH entry"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(build_agent_config(c.dirs, c.adapter, c.runtime)), c.expected) << c.expected;
  }
}

// PATH is unset, so success shows that an absolute runtime is not searched for. The link path is
// stored as given, not resolved to bin/node.
TEST_F(AgentConfigTest, AbsoluteRuntimeIsKeptAsGivenEvenThroughALink) {
  ScopedEnv path("PATH", std::nullopt);
  auto config =
      build_agent_config({{real + "/a", std::nullopt}}, real + "/adapter.js", real + "/node-link");
  ASSERT_TRUE(config) << config.error().render();
  EXPECT_EQ(config->adapter_runtime, real + "/node-link");
}

// Changing into the temporary directory makes relative entries such as bin and . point at an
// executable node. A not-found result therefore shows that those entries were skipped.
TEST_F(AgentConfigTest, SearchesOnlyAbsolutePathEntriesForABareName) {
  // The working directory holds an executable "bin/node" that a relative
  // entry would find.
  char here[PATH_MAX];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(real.c_str()), 0);
  // Back to the old working directory on every way out of the test.
  std::unique_ptr<char, void (*)(char*)> restore(here, [](char* dir) { (void)::chdir(dir); });
  struct Case {
    std::optional<std::string> path;
    std::string expected;  // the runtime, or the error text
  };
  const std::string not_found = "--adapter-runtime node was not found in any absolute PATH entry";
  // An unset PATH, an empty one, or one whose absolute entries lack node all give not-found.
  // Trailing slashes and empty entries are tolerated, and the first absolute entry holding an
  // executable node wins.
  const std::vector<Case> cases = {
      {std::string("bin:/opt/x:/usr/nonexistent"), not_found},
      {std::string("bin::."), not_found},
      {std::nullopt, not_found},
      {std::string(""), not_found},
      // A 0644 file is passed over for the next entry.
      {real + "/plain:" + real + "/bin", real + "/bin/node"},
      {real + "/plain/:" + real + "/bin/", real + "/bin/node"},
      {real + "/a::" + real + "/bin:" + real + "/plain", real + "/bin/node"},
  };
  for (const Case& c : cases) {
    {
      // The inner block ends ScopedEnv before resolve_adapter_runtime runs, so the direct call
      // gets PATH only through its argument.
      ScopedEnv path("PATH", c.path);
      auto runtime =
          build_agent_config({{real + "/a", std::nullopt}}, real + "/adapter.js", "node");
      EXPECT_EQ(runtime ? runtime->adapter_runtime : runtime.error().render(), c.expected)
          << c.path.value_or("<unset>");
    }
    // The same step with the value passed in.
    auto direct = resolve_adapter_runtime("node", c.path);
    EXPECT_EQ(direct ? *direct : direct.error().render(), c.expected);
  }
}

// The root is the directory part as written, with no normalizing: doubled slashes stay, and a
// trailing slash is dropped before splitting. A bare name gives an empty root, while an empty path
// or one made only of slashes gives none.
TEST(CredentialLedgerRoot, IsTheDirectoryPartAsGiven) {
  struct Case {
    std::string file;
    std::optional<std::string> root;
  };
  const std::vector<Case> cases = {
      {"/home/u/c/cred", std::string("/home/u/c")},
      {"cred", std::string("")},
      {"c/cred", std::string("c")},
      {"./cred", std::string(".")},
      {"/cred", std::string("/")},
      {"/home//u/cred/", std::string("/home//u")},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"//", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(credential_ledger_root(c.file), c.root) << c.file;
}

}  // namespace
}  // namespace radu::agent
