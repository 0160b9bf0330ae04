#include "base/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace radu::files {
namespace {

using radu::test_support::outcome;

using radu::test_support::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t permissions(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat failed: " + path);
  return st.st_mode & 07777;
}

TEST(WriteAtomic, ReplacesTheRecordWholeWithMode0600) {
  TempDir dir;
  const std::string target = dir.file("t.stop");
  {
    std::ofstream old(target, std::ios::binary);
    old << "an older, much longer record that must not leave a tail\n";
  }
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  ASSERT_TRUE(write_atomic(target, "{\"a\":1}\n"));
  EXPECT_EQ(slurp(target), "{\"a\":1}\n");
  EXPECT_EQ(permissions(target), 0600u);
  // Only the target is left: the temporary was renamed over it.
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.stop"});

  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  ASSERT_TRUE(replace(dir.file("new"), "x", /*flush_dir=*/false));
  EXPECT_EQ(slurp(dir.file("new")), "x");
  EXPECT_EQ(permissions(dir.file("new")), 0600u);
}

TEST(WriteAtomic, ReplacesAStaleTemporaryOfAnyMode) {
  TempDir dir;
  const std::string target = dir.file("t.exit");
  const std::string stale = dir.file("t.exit." + std::to_string(::getpid()) + ".tmp");
  {
    std::ofstream old(stale, std::ios::binary);
    old << "left over from a crash, longer than the record";
  }
  ASSERT_EQ(::chmod(stale.c_str(), 0666), 0);
  ASSERT_TRUE(write_atomic(target, "new"));
  EXPECT_EQ(slurp(target), "new");
  EXPECT_EQ(permissions(target), 0600u);
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.exit"});
}

TEST(WriteAtomic, FailureLeavesNoTemporary) {
  TempDir dir;
  // Renaming a file over a directory fails after the temporary was written.
  ASSERT_EQ(::mkdir(dir.file("t.meta").c_str(), 0700), 0);
  EXPECT_EQ(outcome(write_atomic(dir.file("t.meta"), "x")), "Is a directory (os error 21)");
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.meta"});

  EXPECT_EQ(outcome(write_atomic(dir.file("missing/t.meta"), "x")),
            "No such file or directory (os error 2)");
}

TEST(WriteAtomic, UnwritableDirectoryIsPermissionDenied) {
  TempDir dir;
  // Readable and searchable by everyone, writable by its owner (root) only.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string target = dir.file("t.stop");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      report = "cannot drop privileges";
    } else {
      auto r = write_atomic(target, "x");
      report = r ? "ok" : r.error().render();
    }
    ssize_t n = ::write(fds[1], report.data(), report.size());
    ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(report, "Permission denied (os error 13)");
  EXPECT_TRUE(dir.names().empty());
}

TEST(ReadRegular, ReadsFilesAndRefusesOthersWithoutBlocking) {
  TempDir dir;
  {
    std::ofstream f(dir.file("plain"), std::ios::binary);
    f << std::string("a\0b\n", 4);
  }
  auto plain = read_regular(dir.file("plain"));
  ASSERT_TRUE(plain) << plain.error().render();
  EXPECT_EQ(*plain, std::string("a\0b\n", 4));

  // A FIFO with no writer: a blocking open or read would hang here.
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(read_regular(fifo)), fifo + " is not a regular file");
  EXPECT_EQ(outcome(read_regular(dir.path())), dir.path() + " is not a regular file");
  EXPECT_EQ(outcome(read_regular(dir.file("missing"))), "No such file or directory (os error 2)");
}

TEST(ReadRecord, BoundedAndOnlyRegularFiles) {
  TempDir dir;
  std::ofstream(dir.file("ten"), std::ios::binary) << "0123456789";
  ASSERT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"ten", 10, "0123456789"},
      {"ten", 11, "0123456789"},
      {"ten", 9, dir.file("ten") + " holds more than 9 bytes"},
      {"zero", 1 << 20, dir.file("zero") + " is not a regular file"},
      {"fifo", 1 << 20, dir.file("fifo") + " is not a regular file"},
      {"missing", 10, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto r = read_record(dir.file(c.name), c.limit);
    EXPECT_EQ(r ? *r : r.error().render(), c.expected) << c.name << " " << c.limit;
  }
}

TEST(ReadAll, WholeFileOrTheOsError) {
  TempDir dir;
  std::string big(200000, 'z');
  big[123456] = '\n';
  {
    std::ofstream f(dir.file("big"), std::ios::binary);
    f << big;
  }
  auto r = read_all(dir.file("big"));
  ASSERT_TRUE(r) << r.error().render();
  EXPECT_EQ(*r, big);
  EXPECT_EQ(outcome(read_all(dir.file("missing"))), "No such file or directory (os error 2)");
  EXPECT_TRUE(read_all(dir.file("missing")).error().is_os(ENOENT));
}

TEST(CreateExclusive, SecondCreationFails) {
  TempDir dir;
  const std::string path = dir.file("t.lock");
  ASSERT_TRUE(create_exclusive(path, 0600));
  EXPECT_EQ(slurp(path), "");
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(outcome(create_exclusive(path, 0600)), "File exists (os error 17)");
  // A dangling link counts as existing too.
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(outcome(create_exclusive(dir.file("link"), 0600)), "File exists (os error 17)");
  EXPECT_FALSE(exists(dir.file("nowhere")));
}

TEST(Exists, FollowsLinksOnlyWhenAsked) {
  TempDir dir;
  ASSERT_TRUE(create_exclusive(dir.file("f"), 0600));
  ASSERT_EQ(::symlink(dir.file("f").c_str(), dir.file("good").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool followed;
    bool not_followed;
  } cases[] = {
      {"f", true, true},
      {"good", true, true},
      {"dangling", false, true},
      {"missing", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exists(dir.file(c.name)), c.followed) << c.name;
    EXPECT_EQ(exists(dir.file(c.name), /*follow=*/false), c.not_followed) << c.name;
  }
}

}  // namespace
}  // namespace radu::files
