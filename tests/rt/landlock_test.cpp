// A child confined to writing beneath one directory: it writes, links and
// renames there, links through to nothing outside, makes no device node,
// and neither the process nor its other threads are confined by it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "rt/landlock.hpp"
#include "support/temp_dir.hpp"

namespace radu::rt {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Runs `script` under sh, confined to `writable`; answers its exit code.
int run_confined(const std::string& writable, const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"sh", "-c", script};
  auto child = spawn_confined(options, writable);
  EXPECT_TRUE(child && *child) << (child ? "not confined" : child.error().render());
  if (!child || !*child) return -1;
  int status = 0;
  ::waitpid((*child)->pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Landlock, WritesOnlyBeneathTheDirectory) {
  if (landlock_abi() < 2) GTEST_SKIP() << "this kernel cannot confine (Landlock ABI < 2)";
  TempDir inside, outside;
  std::ofstream(outside / "victim") << "outside";
  fs::create_directory(inside / "a");
  fs::create_directory(inside / "b");
  const std::string in = inside.path(), out = outside.path();
  struct Case {
    std::string script;
    int code;  // 0: allowed
  } cases[] = {
      {"echo x > '" + in + "/a/f'", 0},
      {"ln '" + in + "/a/f' '" + in + "/b/g' && mv '" + in + "/b/g' '" + in + "/b/h'", 0},
      {"ln -s '" + out + "' '" + in + "/evil' && echo x > '" + in + "/evil/pwned'", 1},
      {"echo x > '" + out + "/new'", 1},
      {"ln '" + out + "/victim' '" + in + "/a/stolen'", 1},
      {"rm '" + out + "/victim'", 1},
      {"mknod '" + in + "/a/null' c 1 3", 1},
  };
  for (const Case& c : cases) {
    // Its complaints go beneath the directory: even the null device is
    // outside it.
    const int code = run_confined(in, "exec 2>>'" + in + "/errors'; " + c.script);
    EXPECT_EQ(code == 0, c.code == 0) << c.script << " ended with " << code;
  }
  EXPECT_EQ(fs::read_symlink(inside / "evil"), outside.path());
  EXPECT_FALSE(fs::exists(outside / "pwned"));
  EXPECT_FALSE(fs::exists(outside / "new"));
  EXPECT_FALSE(fs::exists(inside / "a/stolen"));
  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_TRUE(fs::exists(inside / "b/h"));
  // The process that started the children writes where it likes.
  std::ofstream(outside / "by-the-parent") << "x";
  EXPECT_TRUE(fs::exists(outside / "by-the-parent"));
}

TEST(Landlock, NoDirectoryToConfineToStartsNothing) {
  SpawnOptions options;
  options.program = "/bin/true";
  auto child = spawn_confined(options, "/nonexistent/directory");
  ASSERT_TRUE(child);
  EXPECT_FALSE(*child);
}

}  // namespace
}  // namespace radu::rt
