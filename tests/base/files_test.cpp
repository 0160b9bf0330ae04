#include "base/files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/as_nobody.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/temp_dir.hpp"

namespace radu::files {
namespace {

using radu::test_support::outcome;

using radu::test_support::read_file;
using radu::test_support::TempDir;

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
  EXPECT_EQ(read_file(target), "{\"a\":1}\n");
  EXPECT_EQ(permissions(target), 0600u);
  // Only the target is left: the temporary was renamed over it.
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.stop"});

  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_EQ(read_file(target), "");
  ASSERT_TRUE(replace(dir.file("new"), "x", Flush::File));
  EXPECT_EQ(read_file(dir.file("new")), "x");
  EXPECT_EQ(permissions(dir.file("new")), 0600u);
}

// The names created in a directory while `body` runs, in order (inotify).
template <class F>
std::vector<std::string> names_created(const std::string& dir, F body) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) throw std::runtime_error("inotify_init1 failed");
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE) < 0) {
    ::close(fd);
    throw std::runtime_error("inotify_add_watch failed");
  }
  body();
  std::vector<std::string> names;
  alignas(struct inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      if (event->len > 0) names.emplace_back(event->name);
      p += sizeof(struct inotify_event) + event->len;
    }
  }
  ::close(fd);
  return names;
}

// "<prefix><n>.tmp" -> n; throws unless the name has that form.
std::uint64_t sequence_of(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
    throw std::runtime_error("unexpected temporary " + name);
  return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 4));
}

TEST(WriteAtomic, EachWriteHasItsOwnTemporary) {
  TempDir dir;
  const std::string target = dir.file("t.exit");
  const std::string prefix = "t.exit." + std::to_string(::getpid()) + ".";
  auto created = names_created(dir.path(), [&] {
    ASSERT_TRUE(write_atomic(target, "one"));
    ASSERT_TRUE(write_atomic(target, "two"));
  });
  // Each write created its temporary; the rename of the first made no new name.
  ASSERT_EQ(created.size(), 2u);
  const std::uint64_t first = sequence_of(created[0], prefix);
  EXPECT_EQ(sequence_of(created[1], prefix), first + 1);
  EXPECT_EQ(read_file(target), "two");

  // The next name is taken by a link to a file outside, and a temporary of
  // the older fixed form lies about: the write passes both by, touching
  // neither.
  TempDir outside;
  std::ofstream(outside.file("victim"), std::ios::binary) << "keep";
  const std::string planted = prefix + std::to_string(first + 2) + ".tmp";
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), dir.file(planted).c_str()), 0);
  const std::string stale = "t.exit." + std::to_string(::getpid()) + ".tmp";
  std::ofstream(dir.file(stale), std::ios::binary) << "left over";
  ASSERT_EQ(::chmod(dir.file(stale).c_str(), 0666), 0);
  created = names_created(dir.path(), [&] { ASSERT_TRUE(write_atomic(target, "new")); });
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(sequence_of(created[0], prefix), first + 3);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(permissions(target), 0600u);
  EXPECT_EQ(read_file(outside.file("victim")), "keep");
  EXPECT_EQ(dir.names(), (std::set<std::string>{"t.exit", planted, stale}));
}

// Starts `threads` threads at once, each running body(i); joins them.
template <class F>
void at_once(int threads, F body) {
  std::latch start(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  for (auto& t : pool) t.join();
}

TEST(WriteAtomic, ConcurrentWritersOfOneRecordAllSucceed) {
  TempDir dir;
  const std::string target = dir.file("t.stop");
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::vector<std::string> failures[kThreads];
  at_once(kThreads, [&](int i) {
    for (int round = 0; round < kRounds; ++round) {
      auto r = write_atomic(target, "writer " + std::to_string(i) + "\n");
      if (!r) failures[i].push_back(r.error().render());
    }
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(failures[i].empty()) << failures[i].front();
  // The target holds one writer's record whole, and no temporary is left.
  const std::string last = read_file(target);
  EXPECT_TRUE(last.starts_with("writer ") && last.ends_with("\n") && last.size() <= 10) << last;
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.stop"});
}

TEST(PublishOnce, TheFirstRecordStays) {
  TempDir dir;
  const std::string target = dir.file("t.stop");
  ASSERT_TRUE(publish_once(target, "first\n"));
  EXPECT_EQ(read_file(target), "first\n");
  EXPECT_EQ(permissions(target), 0600u);
  ASSERT_TRUE(publish_once(target, "second\n"));
  EXPECT_EQ(read_file(target), "first\n");
  EXPECT_EQ(dir.names(), std::set<std::string>{"t.stop"});

  // Whatever holds the name counts as first: a dangling link is not followed
  // and a directory is left as it is.
  TempDir outside;
  ASSERT_EQ(::symlink(outside.file("made").c_str(), dir.file("l.stop").c_str()), 0);
  ASSERT_TRUE(publish_once(dir.file("l.stop"), "x"));
  EXPECT_FALSE(exists(outside.file("made")));
  ASSERT_EQ(::mkdir(dir.file("d.stop").c_str(), 0700), 0);
  ASSERT_TRUE(publish_once(dir.file("d.stop"), "x"));
  EXPECT_EQ(dir.names(), (std::set<std::string>{"t.stop", "l.stop", "d.stop"}));

  EXPECT_EQ(outcome(publish_once(dir.file("missing/t.stop"), "x")),
            "No such file or directory (os error 2)");
}

TEST(PublishOnce, OfConcurrentWritersExactlyOneLands) {
  TempDir dir;
  constexpr int kThreads = 16;
  constexpr int kTargets = 10;
  std::vector<std::string> failures[kThreads];
  at_once(kThreads, [&](int i) {
    for (int t = 0; t < kTargets; ++t) {
      auto r = publish_once(dir.file(std::to_string(t) + ".stop"), "writer " + std::to_string(i));
      if (!r) failures[i].push_back(r.error().render());
    }
  });
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(failures[i].empty()) << failures[i].front();
  std::set<std::string> expected;
  for (int t = 0; t < kTargets; ++t) {
    const std::string name = std::to_string(t) + ".stop";
    expected.insert(name);
    const std::string record = read_file(dir.file(name));
    EXPECT_TRUE(record.starts_with("writer ") && record.size() <= 9) << record;
  }
  // Every loser removed its temporary.
  EXPECT_EQ(dir.names(), expected);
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

// The umask for the time of a test, restored after it.
class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(::umask(mask)) {}
  ~Umask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Each row makes `path` beneath a fixture holding a directory "dir", a file
// "file", a link "to-dir" to "dir", a link "nowhere" to a missing name and a
// link "loop" to itself, answering `result`, or `mkdir_result` when
// something other than a directory at a level answers mkdir's own error;
// `level` is the level the failure names ("" when it succeeds).
TEST(CreateDirs, MakesMissingLevelsAndNamesTheFailingOne) {
  constexpr const char* kNotADirectory = "Not a directory (os error 20)";
  constexpr const char* kExists = "File exists (os error 17)";
  struct Case {
    std::string path;
    std::string result;
    std::string mkdir_result;
    std::string level;
  };
  const Case cases[] = {
      {"dir", "ok", "ok", ""},
      {"to-dir", "ok", "ok", ""},
      {"new", "ok", "ok", ""},
      {"a/b/c", "ok", "ok", ""},
      {"dir/d/e/", "ok", "ok", ""},
      {"to-dir/x/y", "ok", "ok", ""},
      {"file", kNotADirectory, kExists, "file"},
      {"file/sub", kNotADirectory, kNotADirectory, "file/sub"},
      {"file/sub/deeper", kNotADirectory, kNotADirectory, "file/sub/deeper"},
      {"nowhere", kExists, kExists, "nowhere"},
      {"nowhere/x", kExists, kExists, "nowhere"},
      {"loop", "Too many levels of symbolic links (os error 40)", kExists, "loop"},
  };
  for (const Case& c : cases) {
    for (const NotADirectory mode :
         {NotADirectory::NotADirectoryError, NotADirectory::MkdirError}) {
      const bool mkdir_error = mode == NotADirectory::MkdirError;
      TempDir dir;
      ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0700), 0);
      test_support::write_file(dir.file("file"), "x");
      ASSERT_EQ(::symlink("dir", dir.file("to-dir").c_str()), 0);
      ASSERT_EQ(::symlink("missing", dir.file("nowhere").c_str()), 0);
      ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
      const Umask mask(022);
      std::string level;
      const auto made = create_dirs(dir.file(c.path), &level, mode);
      EXPECT_EQ(outcome(made), mkdir_error ? c.mkdir_result : c.result)
          << c.path << " " << mkdir_error;
      if (made) {
        struct stat st;
        ASSERT_EQ(::stat(dir.file(c.path).c_str(), &st), 0) << c.path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.path;
        EXPECT_TRUE(level.empty()) << c.path;
      } else {
        EXPECT_EQ(level, dir.file(c.level)) << c.path;
      }
    }
  }
  // Levels made get 0777 less the umask.
  TempDir dir;
  const Umask mask(027);
  ASSERT_TRUE(create_dirs(dir.file("p/q")));
  EXPECT_EQ(permissions(dir.file("p")), 0750u);
  EXPECT_EQ(permissions(dir.file("p/q")), 0750u);
  EXPECT_EQ(outcome(create_dirs("")), "Invalid argument (os error 22)");
}

TEST(CreateDirs, AnUnwritableParentIsNamedAsTheFailingLevel) {
  TempDir dir;
  // Searchable by everyone, writable by its owner (root) only.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("open").c_str(), 0777), 0);
  const std::string report = test_support::as_nobody([&] {
    std::string level;
    std::string out = outcome(create_dirs(dir.file("x/y/z"), &level)) + " at " + level;
    out += "; " + outcome(create_dirs(dir.file("open/y/z"))) + "; " +
           outcome(create_dirs(dir.file("open")));
    return out;
  });
  EXPECT_EQ(report, "Permission denied (os error 13) at " + dir.file("x") + "; ok; ok");
}

std::string through_outcome(const std::expected<void, ThroughError>& r) {
  if (r) return "ok";
  const char* steps[] = {"open", "write", "close", "rename", "flush directory"};
  return std::string(steps[static_cast<int>(r.error().step)]) + ": " + r.error().error.render();
}

TEST(ReplaceThrough, WritesThroughTheFixedNameAndReportsTheFailingStep) {
  TempDir dir;
  const std::string temporary = dir.file("t.tmp");
  const std::string target = dir.file("t");
  test_support::write_file(temporary, "a leftover of a failed write, longer than the record");
  {
    const Umask mask(077);
    EXPECT_EQ(through_outcome(replace_through(temporary, target, "one", Through{.mode = 0644})),
              "ok");
    EXPECT_EQ(read_file(target), "one");  // the leftover was truncated
    EXPECT_FALSE(exists(temporary));
    EXPECT_EQ(through_outcome(replace_through(
                  temporary, target, "two",
                  {.mode = 0644, .exact_mode = true, .flush = Flush::FileAndDirectory})),
              "ok");
    EXPECT_EQ(read_file(target), "two");
    EXPECT_EQ(permissions(target), 0644u);  // the umask had no say
  }

  // A link planted at the temporary's name is refused, and removed only when
  // asked.
  ASSERT_EQ(::symlink("elsewhere", temporary.c_str()), 0);
  for (const bool remove : {false, true}) {
    EXPECT_EQ(
        through_outcome(replace_through(temporary, target, "three", {.remove_on_failure = remove})),
        "open: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(exists(temporary, false), !remove);
  }
  EXPECT_EQ(read_file(target), "two");

  // A directory at the target fails the rename.
  const std::string busy = dir.file("busy");
  ASSERT_EQ(::mkdir(busy.c_str(), 0700), 0);
  test_support::write_file(busy + "/inside", "x");
  for (const bool remove : {false, true}) {
    EXPECT_EQ(
        through_outcome(replace_through(temporary, busy, "four", {.remove_on_failure = remove})),
        "rename: Is a directory (os error 21)");
    EXPECT_EQ(exists(temporary), !remove);
  }
}

TEST(ReplaceThrough, TheModeFormNamesTheStepAndTheTemporary) {
  TempDir dir;
  const std::string temporary = dir.file("t.tmp");
  ASSERT_EQ(::mkdir(dir.file("busy").c_str(), 0700), 0);
  test_support::write_file(dir.file("busy/inside"), "x");
  EXPECT_EQ(outcome(replace_through(temporary, dir.file("busy"), "x", 0600)),
            "renaming " + temporary + ": Is a directory (os error 21)");
  EXPECT_TRUE(exists(temporary));  // left behind
  ASSERT_EQ(::unlink(temporary.c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", temporary.c_str()), 0);
  EXPECT_EQ(outcome(replace_through(temporary, dir.file("t"), "x", 0600)),
            "opening " + temporary + ": Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(outcome(replace_through(dir.file("missing/t.tmp"), dir.file("t"), "x", 0600)),
            "opening " + dir.file("missing/t.tmp") + ": No such file or directory (os error 2)");
}

TEST(ReplaceThrough, EffectiveOwnerTakesOverALeftoverOfAnotherUser) {
  TempDir dir;
  const std::string temporary = dir.file("t.tmp");
  for (const bool own : {false, true}) {
    test_support::write_file(temporary, "leftover");
    ASSERT_EQ(::chown(temporary.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(replace_through(temporary, dir.file("t"), "x", {.effective_owner = own}));
    struct stat st;
    ASSERT_EQ(::stat(dir.file("t").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, own ? ::geteuid() : 65534u) << own;
    EXPECT_EQ(st.st_gid, own ? ::getegid() : 65534u) << own;
  }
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

// What a bounded read answers for a 10-byte file: the whole file, or one
// byte beyond the limit; a size looked up before the file changed only sizes
// the first read.
std::string text_or_error(const Result<std::string>& r) { return r ? *r : r.error().render(); }

TEST(ReadBounded, StopsOneByteBeyondTheLimit) {
  TempDir dir;
  std::ofstream(dir.file("ten"), std::ios::binary) << "0123456789";
  struct Case {
    std::size_t size;  // as looked up (read_bounded_sized only)
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {10, 10, "0123456789"}, {10, 100, "0123456789"},
      {4, 100, "0123456789"}, {30, 100, "0123456789"},
      {0, 100, "0123456789"}, {10, 9, "0123456789"},
      {4, 4, "01234"},        {0, 0, "0"},
  };
  for (const auto& c : cases) {
    const int fd = ::open(dir.file("ten").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(text_or_error(read_bounded_sized(fd, c.size, c.limit)), c.expected)
        << c.size << " " << c.limit;
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    const std::string whole_or_beyond = c.limit >= 10
                                            ? std::string("0123456789")
                                            : std::string("0123456789").substr(0, c.limit + 1);
    EXPECT_EQ(text_or_error(read_bounded(fd, c.limit)), whole_or_beyond) << c.limit;
    ::close(fd);
  }
}

// A pipe read within a wait: what its writer sent up to the close, the
// caller's text past the limit, and the wait's own text when nothing ends
// (whole seconds written as seconds).
TEST(ReadReadyWithin, PipeToItsEndWithinTheWait) {
  struct Case {
    std::string written;
    bool close_writer;
    std::string expected;
    std::chrono::milliseconds wait{50};
  } cases[] = {
      {"", true, ""},
      {"token\n", true, "token\n"},
      {"0123456789", true, "0123456789"},
      {"0123456789A", true, "too long"},
      {"part", false, "no data within 50 ms"},
      {"part", false, "no data within 1 s", std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()),
              static_cast<ssize_t>(c.written.size()));
    if (c.close_writer) ::close(fds[1]);
    EXPECT_EQ(text_or_error(read_ready_within(fds[0], c.wait, 10, "too long")), c.expected)
        << c.written;
    ::close(fds[0]);
    if (!c.close_writer) ::close(fds[1]);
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
  EXPECT_EQ(read_file(path), "");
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

// A watch that trusts a stamp at once sees each kind of change to a file
// once, and nothing while the file stays as it is.
TEST(ChangeWatch, EachChangeOfAFileIsSeenOnce) {
  TempDir dir;
  const std::string path = dir.file("watched");
  ChangeWatch watch(ChangeWatch::Follow::No, /*settle_ns=*/0);
  EXPECT_TRUE(watch.changed(path));  // the first look: missing
  EXPECT_FALSE(watch.changed(path));
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"created", [&] { ASSERT_TRUE(replace(path, "a", Flush::Nothing)); }},
      {"replaced by a rename", [&] { ASSERT_TRUE(replace(path, "b", Flush::Nothing)); }},
      {"mode changed", [&] { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); }},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_TRUE(watch.changed(path));
    EXPECT_FALSE(watch.changed(path));
  }
}

TEST(ChangeWatch, FollowsALinkOnlyWhenAsked) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("d").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.file("d").c_str(), dir.file("link").c_str()), 0);
  ChangeWatch target(ChangeWatch::Follow::Yes, 0);
  ChangeWatch link(ChangeWatch::Follow::No, 0);
  EXPECT_TRUE(target.changed(dir.file("link")));
  EXPECT_TRUE(link.changed(dir.file("link")));
  // Another modification time of the directory (set, not waited for).
  const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file("d").c_str(), times, 0), 0);
  EXPECT_TRUE(target.changed(dir.file("link")));
  EXPECT_FALSE(link.changed(dir.file("link")));
}

// Within the time stamps' granularity a change may leave the stamp as it
// was, so a stamp vouches for nothing until the file's last change lies that
// far back: before then, every look asks for another read.
TEST(ChangeWatch, AStampVouchesOnlyOnceSettled) {
  TempDir dir;
  const std::string path = dir.file("f");
  ASSERT_TRUE(replace(path, "x", Flush::Nothing));
  timespec now{};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  // Modified "later" than any look can be: never settled.
  const timespec ahead[2] = {{0, UTIME_OMIT}, {now.tv_sec + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ahead, 0), 0);
  ChangeWatch watch;
  for (int look = 0; look < 3; ++look) EXPECT_TRUE(watch.changed(path)) << look;
  // A missing file has nothing to settle.
  ChangeWatch missing;
  EXPECT_TRUE(missing.changed(dir.file("none")));
  EXPECT_FALSE(missing.changed(dir.file("none")));
}

}  // namespace
}  // namespace radu::files
