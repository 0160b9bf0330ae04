// The tar child: the marker status and error text taken from standard
// error, and whole runs against a fake `tar` first on PATH (for the status
// cases) and against GNU tar (for names tar could mistake, for a create
// whose reads the kernel keeps in the home, and for archives through the
// enlarged pipes both ways).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/text.hpp"
#include "rt/blocking.hpp"
#include "rt/landlock.hpp"
#include "rt/runtime.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"
#include "sync/tar_child.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

TEST(TarExitStatus, TakesTheLastMarkerLine) {
  struct Case {
    std::string text;
    std::optional<int> status;
  };
  const std::vector<Case> cases = {
      {"TANDOR_TAR_EXIT=0\n", 0},
      {"tar: a warning\nTANDOR_TAR_EXIT=1\n", 1},
      {"TANDOR_TAR_EXIT=0\ntar: later\nTANDOR_TAR_EXIT=2\n", 2},
      {"TANDOR_TAR_EXIT=0\nTANDOR_TAR_EXIT=two\n", std::nullopt},
      {"TANDOR_TAR_EXIT=  7 \r\n", 7},
      {"TANDOR_TAR_EXIT=-3", -3},
      {"TANDOR_TAR_EXIT=+4\n", 4},
      {"TANDOR_TAR_EXIT=+-4\n", std::nullopt},
      {"TANDOR_TAR_EXIT=2147483648\n", std::nullopt},
      {"TANDOR_TAR_EXIT=\n", std::nullopt},
      {"TANDOR_TAR_EXIT=1 2\n", std::nullopt},
      {" TANDOR_TAR_EXIT=1\n", std::nullopt},
      {"tar: nothing else\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tar_exit_status(c.text), c.status);
  }
}

TEST(TarStderrText, DropsMarkersAndKeepsTheLastFiveLines) {
  EXPECT_EQ(tar_stderr_text("1\n2\n3\n4\n5\n6\n7\n8\nTANDOR_TAR_EXIT=2\n"), "4 | 5 | 6 | 7 | 8");
  // Only the whole text is trimmed; a line keeps its own spaces.
  EXPECT_EQ(tar_stderr_text("\n  tar: one \r\nTANDOR_TAR_EXIT=0\ntar: two\n\n"),
            "tar: one  | tar: two");
  EXPECT_EQ(tar_stderr_text("TANDOR_TAR_EXIT=1\n"), "");
}

TEST(TarStatus, WhichStatusesEachDirectionAccepts) {
  struct Case {
    TarDirection direction;
    std::string text;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {TarDirection::Create, "TANDOR_TAR_EXIT=0\n", "ok"},
      {TarDirection::Create, "TANDOR_TAR_EXIT=1\n", "ok"},
      {TarDirection::Extract, "TANDOR_TAR_EXIT=1\n", "tar failed (exit 1): "},
      {TarDirection::Create, "tar: boom\nTANDOR_TAR_EXIT=2\n", "tar failed (exit 2): tar: boom"},
      {TarDirection::Extract, "TANDOR_TAR_EXIT=-1\n", "tar failed (exit -1): "},
      {TarDirection::Create, "Killed\n", "tar ended without an exit status: Killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(test_support::outcome(check_tar_status(c.direction, c.text)), c.outcome);
  }
}

TEST(TarCommand, RunsTheScriptWithTheDirectoryAsItsZerothArgument) {
  rt::SpawnOptions command = tar_command("/home/u", tar_arguments(TarDirection::Extract));
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{
                "sh", "-c", "tar --directory \"$0\" \"$@\"; echo \"TANDOR_TAR_EXIT=$?\" >&2",
                "/home/u", "--extract", "--file=-", "--numeric-owner"}));
  EXPECT_TRUE(command.program.ends_with("/sh")) << command.program;
  EXPECT_EQ(tar_file_list({Entry{"a", false, 0, 0, 0, "a"}, Entry{"", true, 0, 0, 0, ""},
                           Entry{"c\xef\xbf\xbd", false, 0, 0, 0, "c\xe9"}}),
            std::string("a\0\0c\xe9\0", 6));
}

// A `tar` of the test's making first on PATH, for as long as it lives.
class FakeTar {
 public:
  explicit FakeTar(const std::string& body) {
    const std::string script = bin_ / "tar";
    test_support::write_file(script, "#!/bin/sh\n" + body + "\n", 0755);
    const char* path = std::getenv("PATH");
    path_.set("PATH", bin_.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }
  const TempDir& dir() const { return bin_; }

 private:
  TempDir bin_;
  test_support::ScopedEnv path_;
};

struct TarRun {
  std::string outcome;
  std::string archive;
};

struct ReadAll {
  UniqueFd fd;
  std::string operator()() {
    std::string out;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  }
};

boost::asio::awaitable<TarRun> create_run(std::string directory, std::string list) {
  auto child = TarChild::start(TarDirection::Create, directory, std::move(list));
  if (!child) co_return TarRun{test_support::outcome(child), ""};
  ReadAll read{child->take_stdout()};
  std::string archive = co_await rt::run_blocking(std::move(read));
  Status finished = co_await child->finish();
  co_return TarRun{test_support::outcome(finished), std::move(archive)};
}

TarRun create(const std::string& directory, std::string list) {
  // The daemon ignores SIGPIPE; the feeder relies on that.
  ::signal(SIGPIPE, SIG_IGN);
  auto runtime = rt::Runtime::create();
  return runtime->run(create_run(directory, std::move(list)));
}

TEST(TarChild, HandsTarTheListAndTheArguments) {
  TempDir record;
  FakeTar tar("printf '%s\\n' \"$@\" > " + record.path() + "/args; cat > " + record.path() +
              "/list; printf archive");
  TempDir home;
  const std::string list("a\0-rf\0\0", 7);
  TarRun run = create(home.path(), list);
  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(run.archive, "archive");
  EXPECT_EQ(files::read_all(record / "list").value_or("?"), list);
  EXPECT_EQ(files::read_all(record / "args").value_or("?"),
            "--directory\n" + home.path() +
                "\n--create\n--file=-\n--numeric-owner\n--ignore-failed-read\n"
                "--warning=no-file-changed\n--warning=no-file-removed\n--null\n--no-recursion\n"
                "--verbatim-files-from\n--files-from=-\n");
}

TEST(TarChild, TheStatusComesFromTheMarker) {
  struct Case {
    const char* name;
    std::string body;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"tar fails with 2 while sh ends with 0", "cat >/dev/null; echo 'tar: boom' >&2; exit 2",
       "tar failed (exit 2): tar: boom"},
      {"status 1 is accepted for create", "cat >/dev/null; echo 'tar: changed' >&2; exit 1", "ok"},
      {"sh killed before its marker", "cat >/dev/null; echo 'tar: dying' >&2; kill -9 $PPID",
       "tar ended without an exit status: tar: dying"},
      {"standard error that is not UTF-8 has no status",
       "cat >/dev/null; printf 'tar: \\351\\n' >&2; exit 0", "tar ended without an exit status: "},
      {"eight message lines leave the last five",
       "cat >/dev/null; for i in 1 2 3 4 5 6 7 8; do echo \"m$i\" >&2; done; exit 2",
       "tar failed (exit 2): m4 | m5 | m6 | m7 | m8"},
  };
  TempDir home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTar tar(c.body);
    EXPECT_EQ(create(home.path(), "a").outcome, c.outcome);
  }
}

TEST(TarChild, ATarThatDoesNotReadTheListFailsTheFeeder) {
  FakeTar tar("exec 0<&-; exit 0");
  TempDir home;
  TarRun run = create(home.path(), std::string(1 << 20, 'x'));
  EXPECT_EQ(run.outcome, "cannot hand tar the file list: Broken pipe (os error 32)");
}

// GNU tar itself: names that look like options and names that are not
// UTF-8 are archived as the names they are.
TEST(TarChild, GnuTarArchivesTheListVerbatim) {
  TempDir home;
  const std::vector<std::string> names = {"-rf", "--directory=x", "caf\xe9", "plain"};
  for (const std::string& n : names) std::ofstream(home / n) << n;
  std::ofstream(home / "not-listed") << "x";
  std::string list;
  for (const std::string& n : names) list += n + '\0';
  TarRun run = create(home.path(), list);
  ASSERT_EQ(run.outcome, "ok");

  TempDir out;
  std::ofstream(out / "a.tar", std::ios::binary) << run.archive;
  EXPECT_EQ(test_support::shell("tar --quoting-style=literal -tf " + out / "a.tar"),
            "-rf\n--directory=x\ncaf\xe9\nplain\n");
}

// An extraction run to its end: the size of the pipe to tar's standard
// input, and tar's outcome once `archive` went through it.
struct ExtractEnd {
  int pipe_bytes = 0;
  std::string outcome;
};

boost::asio::awaitable<ExtractEnd> extract_to_end(std::string directory, std::string archive) {
  auto child = TarChild::start(TarDirection::Extract, directory);
  if (!child) co_return ExtractEnd{0, child.error().render()};
  struct Write {
    UniqueFd fd;
    std::string bytes;
    ExtractEnd operator()() {
      ExtractEnd end{::fcntl(fd.get(), F_GETPIPE_SZ), ""};
      if (Status written = files::write_all(fd.get(), bytes); !written)
        end.outcome = written.error().render();
      return end;
    }
  };
  Write write{child->take_stdin(), std::move(archive)};
  ExtractEnd end = co_await rt::run_blocking(std::move(write));
  Status finished = co_await child->finish();
  if (end.outcome.empty()) end.outcome = test_support::outcome(finished);
  co_return end;
}

// A create run to its end: whether it was confined, tar's exit status and
// error text, and the archive.
struct CreateEnd {
  bool confined = false;
  std::optional<int> status;
  std::string text;
  std::string archive;
  int pipe_bytes = 0;  // of the pipe the archive came through
};

boost::asio::awaitable<CreateEnd> create_to_end(std::string directory, std::string list) {
  auto child = TarChild::start(TarDirection::Create, directory, std::move(list));
  if (!child) co_return CreateEnd{false, std::nullopt, child.error().render(), ""};
  ReadAll read{child->take_stdout()};
  const int pipe_bytes = ::fcntl(read.fd.get(), F_GETPIPE_SZ);
  std::string archive = co_await rt::run_blocking(std::move(read));
  auto text = co_await child->end();
  co_return CreateEnd{child->confined(), tar_exit_status(text.value_or("")),
                      tar_stderr_text(text.value_or("")), std::move(archive), pipe_bytes};
}

CreateEnd create_end(const std::string& directory, std::string list) {
  ::signal(SIGPIPE, SIG_IGN);
  auto runtime = rt::Runtime::create();
  return runtime->run(create_to_end(directory, std::move(list)));
}

// The names in an archive, as GNU tar lists them.
std::string listing(const std::string& archive) {
  TempDir out;
  std::ofstream(out / "a.tar", std::ios::binary) << archive;
  return test_support::shell("tar --quoting-style=literal -tf " + out / "a.tar");
}

// The pipes between tar and the daemon hold a mebibyte, so that whichever
// side writes runs ahead of the other: an archive several times that size
// goes through each whole, into an extraction and out of a create.
TEST(TarChild, ArchivesGoThroughMebibytePipesBothWays) {
  using namespace std::string_literals;
  const auto max = text::parse_decimal(
      text::trim_ascii_white_space(files::read_all("/proc/sys/fs/pipe-max-size").value_or("")));
  if (::geteuid() != 0 && max.value_or(0) < static_cast<std::uint64_t>(kTarPipeBytes))
    GTEST_SKIP() << "this kernel grants smaller pipes";
  TempDir source;
  std::string content;
  for (int i = 0; content.size() < 3 * static_cast<std::size_t>(kTarPipeBytes); ++i)
    content += "line " + std::to_string(i) + "\n";
  test_support::write_file(source / "big", content);
  test_support::shell("tar -cf " + source / "a.tar" + " -C " + source.path() + " big");
  std::string archive = files::read_all(source / "a.tar").value_or("");
  ASSERT_GT(archive.size(), content.size());

  TempDir home;
  auto runtime = rt::Runtime::create();
  ExtractEnd end = runtime->run(extract_to_end(home.path(), std::move(archive)));
  EXPECT_EQ(end.pipe_bytes, kTarPipeBytes);
  EXPECT_EQ(end.outcome, "ok");
  EXPECT_EQ(files::read_all(home / "big").value_or("?"), content);

  CreateEnd created = create_end(home.path(), "big\0"s);
  EXPECT_EQ(created.pipe_bytes, kTarPipeBytes);
  EXPECT_EQ(created.status, 0) << created.text;
  EXPECT_EQ(listing(created.archive), "big\n");
  TempDir again;
  ExtractEnd relaid = runtime->run(extract_to_end(again.path(), created.archive));
  EXPECT_EQ(relaid.outcome, "ok");
  EXPECT_EQ(files::read_all(again / "big").value_or("?"), content);
}

// A home in which the second listed path's parent has been swapped for a
// link to a directory outside that holds a root-only file: a confined
// create leaves that path out with tar's warning (--ignore-failed-read
// keeps the status 0) and archives the rest; an unconfined one reads the
// file outside, which is what the confinement is for. A home without such
// a link is archived with status 0 and not a word from tar.
TEST(TarChild, AConfinedCreateReadsNothingOutsideTheHome) {
  using namespace std::string_literals;
  if (rt::landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir base;
  const std::string home = base / "home", outside = base / "outside";
  fs::create_directories(home + "/dir");
  fs::create_directories(outside);
  test_support::write_file(home + "/a", "first file");
  test_support::write_file(home + "/dir/b", "second file");
  fs::create_symlink("dir/b", home + "/link");
  test_support::write_file(outside + "/secret", "FOREIGN-BYTES", 0640);
  const std::string normal = "a\0dir\0dir/b\0link\0"s;

  CreateEnd plain = create_end(home, normal);
  EXPECT_TRUE(plain.confined);
  EXPECT_EQ(plain.status, 0) << plain.text;
  EXPECT_EQ(plain.text, "");
  EXPECT_EQ(listing(plain.archive), "a\ndir/\ndir/b\nlink\n");
  EXPECT_NE(plain.archive.find("second file"), std::string::npos);

  fs::create_directory_symlink(outside, home + "/sub");
  const std::string swapped = "a\0sub/secret\0dir/b\0"s;
  struct Mode {
    const char* name;
    std::optional<std::string> unconfined;
    bool confined;
    bool foreign;
  } modes[] = {
      {"confined", std::nullopt, true, false},
      {"unconfined", "1", false, true},
  };
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    test_support::ScopedEnv env("TANDOR_RADU_TEST_UNCONFINED_TAR", m.unconfined);
    CreateEnd run = create_end(home, swapped);
    EXPECT_EQ(run.confined, m.confined);
    EXPECT_EQ(run.status, 0) << run.text;
    EXPECT_EQ(run.archive.find("FOREIGN-BYTES") != std::string::npos, m.foreign);
    EXPECT_EQ(listing(run.archive), m.foreign ? "a\nsub/secret\ndir/b\n" : "a\ndir/b\n");
    if (m.confined) EXPECT_EQ(run.text, "tar: sub/secret: Warning: Cannot open: Permission denied");
    else EXPECT_EQ(run.text, "");
  }
}

}  // namespace
}  // namespace radu::sync
