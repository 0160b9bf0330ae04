// The machine home's directories as `serve` makes them.
#include "wire/layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace radu::wire {
namespace {

using test_support::outcome;
using test_support::TempDir;

// stat follows links, so a link to a directory counts as a directory, while a dangling link or a
// loop of links does not.
bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each row prepares a root, makes the layout of the home at `home` beneath
// it and expects `result`, with the layout directories before the failing
// one made and the others not.
TEST(LayoutDirs, AreMadeInOrderUntilTheFirstFailure) {
  using Prepare = std::function<void(const TempDir&)>;
  // `home` is relative to a fresh root, `prepare` may be empty, `result` is the outcome text and
  // `made` lists the layout directories that must exist afterwards.
  struct Case {
    const char* what;
    std::string home;
    Prepare prepare;
    std::string result;
    std::vector<std::string> made;
  } cases[] = {
      {"a home and its parents missing",
       "a/b/home",
       nullptr,
       "ok",
       {"bin", "run", "tasks", "logs", "state"}},
      {"run a regular file",
       "home",
       [](const TempDir& d) {
         // bin precedes run, so the row expects bin made and creation stopped at this regular
         // file.
         ASSERT_EQ(::mkdir(d.file("home").c_str(), 0700), 0);
         test_support::write_file(d.file("home/run"), "x");
       },
       "File exists (os error 17)",
       {"bin"}},
      {"logs a link that leads nowhere",
       "home",
       [](const TempDir& d) {
         ASSERT_EQ(::mkdir(d.file("home").c_str(), 0700), 0);
         // A dangling link is expected to be refused with EEXIST rather than followed.
         ASSERT_EQ(::symlink("missing", d.file("home/logs").c_str()), 0);
       },
       "File exists (os error 17)",
       {"bin", "run", "tasks"}},
      {"state a loop of links",
       "home",
       [](const TempDir& d) {
         ASSERT_EQ(::mkdir(d.file("home").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("state", d.file("home/state").c_str()), 0);
       },
       "File exists (os error 17)",
       {"bin", "run", "tasks", "logs"}},
      {"tasks a link to a directory",
       "home",
       [](const TempDir& d) {
         ASSERT_EQ(::mkdir(d.file("elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(::mkdir(d.file("home").c_str(), 0700), 0);
         // Resolved from home/, this link lands on root/elsewhere; the row expects it accepted as
         // tasks.
         ASSERT_EQ(::symlink("../elsewhere", d.file("home/tasks").c_str()), 0);
       },
       "ok",
       {"bin", "run", "tasks", "logs", "state"}},
      {"the home a regular file",
       "home",
       [](const TempDir& d) { test_support::write_file(d.file("home"), "x"); },
       "Not a directory (os error 20)",
       {}},
  };
  const std::vector<std::string> all = {"bin", "run", "tasks", "logs", "state"};
  for (const Case& c : cases) {
    // A fresh root per row keeps rows from seeing each other's files.
    TempDir root;
    // The first row has no prepare; calling an empty std::function would throw.
    if (c.prepare) c.prepare(root);
    const std::string home = root.file(c.home);
    EXPECT_EQ(outcome(create_layout_dirs(home)), c.result) << c.what;
    for (const std::string& dir : all) {
      // A directory must exist exactly when the row lists it, so extra ones fail as surely as
      // missing ones.
      const bool made = std::find(c.made.begin(), c.made.end(), dir) != c.made.end();
      EXPECT_EQ(is_dir(home + "/" + dir), made) << c.what << ": " << dir;
    }
  }
}

}  // namespace
}  // namespace radu::wire
