// A child confined to writing beneath one directory: it writes, links and
// renames there, links through to nothing outside, makes no device node,
// and neither the process nor its other threads are confined by it. A child
// confined to reading beneath one directory: it reads there and nowhere
// else, whatever links lead out, changes nothing anywhere, and starts the
// programs it was started for (sh running GNU tar) and no others.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "rt/landlock.hpp"
#include "support/files.hpp"
#include "support/shell.hpp"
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

std::string on_path(const std::string& name) {
  std::string found = test_support::shell("command -v " + name);
  while (!found.empty() && found.back() == '\n') found.pop_back();
  return found;
}

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `script` under sh, confined to reading beneath `readable` and to
// starting sh and `runs`.
Ran run_read_confined(const std::string& readable, const std::string& script,
                      const std::vector<std::string>& runs) {
  SpawnOptions options;
  options.program = on_path("sh");
  options.argv = {"sh", "-c", script};
  // Every standard descriptor is a pipe: the child could not open even the
  // null device itself.
  options.stdin_mode = Stdio::pipe();
  options.stdout_mode = Stdio::pipe();
  options.stderr_mode = Stdio::pipe();
  auto started = spawn_read_confined(options, readable, runs);
  EXPECT_TRUE(started && started->child)
      << (started ? "not confined: " + started->unconfined : started.error().render());
  if (!started || !started->child) return {};
  Child& child = *started->child;
  child.stdin_pipe.reset();
  Ran ran;
  ran.out = test_support::read_to_end(child.stdout_pipe.get());
  ran.err = test_support::read_to_end(child.stderr_pipe.get());
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

TEST(Landlock, ReadsOnlyBeneathTheDirectoryAndChangesNothing) {
  if (landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  const std::string tar = on_path("tar"), cat = on_path("cat");
  ASSERT_FALSE(tar.empty());
  ASSERT_FALSE(cat.empty());
  TempDir inside, outside;
  test_support::write_file(inside / "file", "inside\n");
  test_support::write_file(outside / "victim", "outside\n", 0640);
  fs::create_directory_symlink(outside.path(), inside / "out");
  const std::string in = inside.path(), out = outside.path();
  const std::string denied = "Permission denied";
  struct Case {
    std::string script;
    bool ok;
    std::string out;  // the start of standard output
    std::string err;  // a part of standard error
  } cases[] = {
      {"read l < '" + in + "/file' && echo \"$l\"", true, "inside\n", ""},
      {"read l < '" + out + "/victim'", false, "", denied},
      {"read l < '" + in + "/out/victim'", false, "", denied},
      {"echo x > '" + in + "/new'", false, "", denied},
      {"echo x >> '" + in + "/file'", false, "", denied},
      {": > '" + in + "/file'", false, "", denied},
      {"echo x > '" + out + "/new'", false, "", denied},
      // GNU tar starts and reads beneath the directory; not outside, not
      // through a link, and it removes nothing even there.
      {"'" + tar + "' --directory '" + in + "' --create --file=- file", true,
       std::string("file\0", 5), ""},
      {"'" + tar + "' --directory '" + in + "' --create --file=- out/victim", false, "",
       "out/victim: Cannot open: Permission denied"},
      {"'" + tar + "' --directory '" + in + "' --create --file=- --remove-files file", false,
       std::string("file\0", 5), "file: Cannot unlink: Permission denied"},
      // A program it was not started for does not start.
      {"'" + cat + "' '" + in + "/file'", false, "", denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const Ran ran = run_read_confined(in, c.script, {tar});
    EXPECT_EQ(ran.code == 0, c.ok) << ran.code << ": " << ran.err;
    EXPECT_TRUE(ran.out.starts_with(c.out)) << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << ran.err;
  }
  EXPECT_EQ(test_support::read_file(inside / "file"), "inside\n");
  EXPECT_FALSE(fs::exists(inside / "new"));
  EXPECT_FALSE(fs::exists(outside / "new"));
  // The archive made inside holds the file's bytes.
  const Ran made = run_read_confined(in, "'" + tar + "' -C '" + in + "' -cf - file", {tar});
  EXPECT_NE(made.out.find("inside\n"), std::string::npos);
  // The process that started the children reads where it likes.
  EXPECT_EQ(test_support::read_file(outside / "victim"), "outside\n");
}

TEST(Landlock, AReadConfinementThatCannotBeBuiltStartsNothing) {
  TempDir dir;
  test_support::write_file(dir / "script", "#!/bin/sh\n", 0755);
  SpawnOptions options;
  options.program = on_path("sh");
  options.argv = {"sh", "-c", "exit 0"};
  struct Case {
    std::string readable;
    std::vector<std::string> runs;
    std::string why;
  } cases[] = {
      {"/nonexistent/directory", {}, "cannot open /nonexistent/directory: No such file"},
      {dir.path(), {dir / "script"}, dir / "script is not an ELF file"},
      {dir.path(), {dir / "missing"}, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto started = spawn_read_confined(options, c.readable, c.runs);
    ASSERT_TRUE(started) << started.error().render();
    EXPECT_FALSE(started->child);
    if (landlock_abi() >= 1) {
      EXPECT_NE(started->unconfined.find(c.why), std::string::npos) << started->unconfined;
    }
  }
}

}  // namespace
}  // namespace radu::rt
