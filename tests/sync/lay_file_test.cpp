// Laying one file down in a temporary home: the digest check of what is
// there, the write through a temporary file and its failures, and the
// resolution of parents beneath the home (links inside followed, links out
// refused, leftovers stepped over), and the removal of the temporaries a
// killed round left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "base/digest.hpp"
#include "support/as_nobody.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "sync/dir_flushes.hpp"
#include "sync/lay_file.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using digest::sha256_hex;
using test_support::as_nobody;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Kind = DownOutcome::Kind;

template <class T>
T run(boost::asio::awaitable<T> task) {
  auto runtime = rt::Runtime::create();
  if (!runtime) throw std::runtime_error(runtime.error().render());
  return runtime->run(std::move(task));
}

bool holds(const std::string& home, const std::string& path, std::string_view content) {
  return run(holds_digest(home, path, sha256_hex(content), content.size()));
}

DownOutcome lay(const std::string& home, const std::string& path, std::vector<std::string> pieces,
                std::string_view content, std::uint32_t mode = 0644) {
  return run(
      lay_down_file(home, path, content.size(), sha256_hex(content), mode, std::move(pieces)));
}

// Entries of `dir` whose names end like temporary files.
std::set<std::string> temp_files(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.ends_with(".tandor-sync.tmp")) out.insert(name);
  }
  return out;
}

TEST(HexDigest, KnownDigestsAndLeadingZeros) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::array<unsigned char, 32> bytes{};
  bytes[0] = 0x0f;
  bytes[31] = 0xa0;
  EXPECT_EQ(digest::hex(bytes), "0f" + std::string(60, '0') + "a0");
}

TEST(TempFileName, FormAndStandIns) {
  EXPECT_EQ(temp_file_name("notes.txt", 7), ".notes.txt.7.tandor-sync.tmp");
  EXPECT_EQ(temp_file_name("", 0), ".sync.0.tandor-sync.tmp");
  EXPECT_EQ(temp_file_name("a\xff", 12), ".a\xEF\xBF\xBD.12.tandor-sync.tmp");
  const std::uint64_t first = next_temp_counter();
  EXPECT_EQ(next_temp_counter(), first + 1);
}

TEST(TempFileName, WhatCountsAsOne) {
  struct Case {
    std::string name;
    bool is;
  } cases[] = {
      {temp_file_name("notes.txt", 7), true},
      {temp_file_name("", 0), true},
      {temp_file_name("a\xff", 12), true},
      {temp_file_name("x", UINT64_MAX), true},
      {".notes.txt.7.tandor-sync.tmp.old", false},
      {"notes.tmp", false},
      {"notes.txt.7.tandor-sync.tmp", false},  // no leading dot
      {".notes.txt.tandor-sync.tmp", false},   // no counter
      {".notes.07.tandor-sync.tmp", false},    // not as a counter is written
      {".x.1a.tandor-sync.tmp", false},
      {".x.123456789012345678901.tandor-sync.tmp", false},  // past 64 bits
      {"..7.tandor-sync.tmp", false},                       // no name
      {".a\xff.1.tandor-sync.tmp", false},                  // names are written lossily
  };
  for (const Case& c : cases) EXPECT_EQ(is_temp_file_name(c.name), c.is) << c.name;
}

TEST(HoldsDigest, Cases) {
  TempDir home;
  const std::string content = "the right content\n";
  write_file(home / "right", content);
  ::chmod((home / "right").c_str(), 0);  // permission bits are not looked at
  fs::create_symlink(home / "right", home / "link");
  write_file(home / "same-size", std::string(content.size(), 'x'));
  write_file(home / "shorter", "the right");
  fs::create_directory(home / "dir");
  fs::create_symlink("/nowhere/at/all", home / "dangling");
  struct Case {
    std::string name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"right", true}, {"link", true},     {"same-size", false}, {"shorter", false},
      {"dir", false},  {"missing", false}, {"dangling", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(holds(home.path(), home / c.name, content), c.expected) << c.name;
  // A parent that leads out of the home does not count, whatever is there.
  TempDir outside;
  write_file(outside / "right", content);
  fs::create_directory_symlink(outside.path(), home / "out");
  EXPECT_FALSE(holds(home.path(), home / "out/right", content));
  // Nor does a final link that leads out, directly or through a link inside.
  fs::create_symlink(outside / "right", home / "link-out");
  fs::create_symlink("link-out", home / "link-to-link-out");
  fs::create_symlink("out/right", home / "relative-out");
  for (const char* name : {"link-out", "link-to-link-out", "relative-out"})
    EXPECT_FALSE(holds(home.path(), home / name, content)) << name;
  // A chain of links that stays inside still holds it.
  fs::create_symlink("link", home / "link-to-link");
  EXPECT_TRUE(holds(home.path(), home / "link-to-link", content));
}

TEST(LayDownFile, WritesThroughMissingParentsWithTheMode) {
  TempDir home;
  const std::string target = home / "a/b/c/file.txt";
  test::DirFlushLog log;
  EXPECT_EQ(lay(home.path(), target, {"hello ", "", "world"}, "hello world", 0640),
            DownOutcome::written());
  EXPECT_EQ(read_file(target), "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(temp_files(home / "a/b/c").empty());
  // Before it answered, the file's directory was flushed with its new
  // entry, and so was each parent of a directory it made.
  using Names = test::DirFlushLog::Names;
  EXPECT_EQ(log.of(home / "a/b/c"), std::vector<Names>{Names({"file.txt"})});
  EXPECT_EQ(log.of(home / "a/b"), std::vector<Names>{Names({"c"})});
  EXPECT_EQ(log.of(home / "a"), std::vector<Names>{Names({"b"})});
  EXPECT_EQ(log.of(home.path()), std::vector<Names>{Names({"a"})});
  EXPECT_EQ(log.count(), 4u);
}

TEST(LayDownFile, EmptyFile) {
  TempDir home;
  EXPECT_EQ(lay(home.path(), home / "empty", {""}, "", 0600), DownOutcome::written());
  struct stat st {};
  ASSERT_EQ(::stat((home / "empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(LayDownFile, MismatchesLeaveTheTargetAndNoTemporary) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  const std::string declared = "declared content";
  const std::vector<Case> cases = {
      {"one byte more", {"declared ", "content!"}},
      {"one byte less", {"declared conten"}},
      {"same size, other bytes", {"DECLARED CONTENT"}},
  };
  for (const Case& c : cases) {
    TempDir home;
    write_file(home / "target", "old");
    EXPECT_EQ(lay(home.path(), home / "target", c.pieces, declared), DownOutcome::digest_mismatch())
        << c.name;
    EXPECT_EQ(read_file(home / "target"), "old") << c.name;
    EXPECT_EQ(home.names(), std::set<std::string>{"target"}) << c.name;
  }
}

TEST(LayDownFile, TargetIsADirectory) {
  TempDir home;
  fs::create_directory(home / "taken");
  DownOutcome outcome = lay(home.path(), home / "taken", {"x"}, "x");
  EXPECT_EQ(outcome, DownOutcome::io("Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_empty(home / "taken"));
  // The temporary that could not be renamed over it is gone too.
  EXPECT_EQ(home.names(), std::set<std::string>{"taken"});
}

TEST(LayDownFile, TargetLinkIsReplacedAndItsDestinationUntouched) {
  TempDir home;
  write_file(home / "destination", "keep me");
  fs::create_symlink(home / "destination", home / "link");
  EXPECT_EQ(lay(home.path(), home / "link", {"new"}, "new"), DownOutcome::written());
  EXPECT_FALSE(fs::is_symlink(home / "link"));
  EXPECT_EQ(read_file(home / "link"), "new");
  EXPECT_EQ(read_file(home / "destination"), "keep me");
}

TEST(LayDownFile, ParentLinksInsideTheHomeAreFollowed) {
  TempDir home;
  fs::create_directories(home / "real/sub");
  fs::create_directory_symlink(home / "real", home / "absolute");    // absolute, inside
  fs::create_directory_symlink("real/sub/..", home / "relative");    // relative, inside
  fs::create_directory_symlink("../../real", home / "real/sub/up");  // climbs, stays inside
  struct Case {
    std::string path, lands;
  };
  const std::vector<Case> cases = {
      {"absolute/one", "real/one"},
      {"relative/sub/two", "real/sub/two"},
      {"real/sub/up/three", "real/three"},
      {"absolute/new/dirs/four", "real/new/dirs/four"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lay(home.path(), home / c.path, {c.path}, c.path), DownOutcome::written()) << c.path;
    EXPECT_EQ(read_file(home / c.lands), c.path);
  }
  EXPECT_TRUE(fs::is_symlink(home / "absolute"));
}

TEST(LayDownFile, ParentLeadingOutsideTheHomeWritesNothing) {
  TempDir root;
  const std::string home = root / "home";
  const std::string outside = root / "outside";
  fs::create_directories(home);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, home + "/absolute");
  fs::create_directory_symlink("../outside", home + "/relative");
  fs::create_directories(home + "/deep");
  fs::create_directory_symlink("../../outside", home + "/deep/climb");
  fs::create_directory_symlink("/", home + "/root");
  for (const std::string rel :
       {"absolute/f", "relative/f", "deep/climb/f", "absolute/new/f", "root/tmp/f"}) {
    EXPECT_EQ(lay(home, home + "/" + rel, {"x"}, "x"), DownOutcome::io(kLeavesHome)) << rel;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists("/tmp/f"));
  EXPECT_FALSE(fs::exists(home + "/new"));
}

TEST(LayDownFile, ParentThatIsAFile) {
  TempDir home;
  write_file(home / "plain", "x");
  EXPECT_EQ(lay(home.path(), home / "plain/below", {"y"}, "y"),
            DownOutcome::io("File exists (os error 17)"));
  EXPECT_EQ(read_file(home / "plain"), "x");
}

TEST(LayDownFile, LeftoverTemporaryNamesDoNotBlock) {
  TempDir home;
  // Leftovers under the next few counter values, one of them a link that a
  // plain open would follow out of the home.
  TempDir outside;
  const std::uint64_t next = next_temp_counter() + 1;
  write_file(home / temp_file_name("f", next), "stale");
  fs::create_symlink(outside / "victim", home / temp_file_name("f", next + 1));
  EXPECT_EQ(lay(home.path(), home / "f", {"fresh"}, "fresh"), DownOutcome::written());
  EXPECT_EQ(read_file(home / "f"), "fresh");
  EXPECT_EQ(read_file(home / temp_file_name("f", next)), "stale");
  EXPECT_FALSE(fs::exists(outside / "victim"));
}

TEST(LayDown, AbandonRemovesTheTemporaryAndTheDirectoriesItMade) {
  TempDir home;
  fs::create_directory(home / "kept");
  auto abandoned = [&]() -> boost::asio::awaitable<void> {
    LayDown file = co_await LayDown::begin(home.path(), home / "kept/new/deeper/f");
    co_await file.write("part");
    co_await file.abandon();
  };
  run(abandoned());
  EXPECT_EQ(home.names(), std::set<std::string>{"kept"});
  EXPECT_TRUE(fs::is_empty(home / "kept"));
}

TEST(LayDown, ATemporaryLetGoUnfinishedIsRemoved) {
  // A round dropped at its deadline lets its files go between their
  // operations.
  TempDir home;
  auto dropped = [&]() -> boost::asio::awaitable<std::size_t> {
    LayDown file = co_await LayDown::begin(home.path(), home / "f");
    co_await file.write("part");
    co_return temp_files(home.path()).size();
  };
  EXPECT_EQ(run(dropped()), 1u);
  EXPECT_EQ(home.names(), std::set<std::string>{});
}

TEST(LayDown, DirectoriesARenameChangedAreFlushedWhenNoCallerTakesThem) {
  // A round dropped while a file's rename ran never takes the directories
  // to flush: letting the file go flushes them.
  TempDir home;
  test::DirFlushLog flushes;
  auto dropped = [&]() -> boost::asio::awaitable<DownOutcome> {
    LayDown file = co_await LayDown::begin(home.path(), home / "made/f");
    co_await file.write("data");
    co_return co_await file.finish(4, sha256_hex("data"), 0644, DirFlush::ByCaller);
  };
  EXPECT_EQ(run(dropped()), DownOutcome::written());
  EXPECT_EQ(flushes.of(home / "made"), std::vector<test::DirFlushLog::Names>{{"f"}});
  EXPECT_EQ(flushes.of(home.path()), std::vector<test::DirFlushLog::Names>{{"made"}});
}

TEST(LayDown, AWholeFileWhoseWaiterIsGoneStillHasItsDirectoriesFlushed) {
  // A round dropped while a whole file's job ran never takes the
  // directories its rename changed: they are flushed all the same. The
  // wait ends at once; the job may not have begun by then (then nothing is
  // laid) or may have ended first (then the caller takes the directories),
  // so the file is laid afresh until its job ran with nobody waiting.
  int laid_unwaited = 0;
  for (int attempt = 0; attempt < 100 && laid_unwaited == 0; ++attempt) {
    TempDir home;
    test::DirFlushLog flushes;
    std::vector<ChangedDir> changed;
    std::optional<DownOutcome> outcome;
    {
      auto runtime = rt::Runtime::create();
      ASSERT_TRUE(runtime);
      outcome = runtime->run(
          rt::with_deadline(lay_down_file(home.path(), home / "made/f", 4, sha256_hex("data"), 0644,
                                          {"data"}, &changed),
                            std::chrono::milliseconds(0)));
    }  // the runtime's pool has ended every job it ran when it is gone
    if (outcome) {
      EXPECT_EQ(changed.size(), 2u);
      continue;
    }
    EXPECT_TRUE(changed.empty());
    if (!fs::exists(home / "made/f")) continue;
    ++laid_unwaited;
    EXPECT_EQ(read_file(home / "made/f"), "data");
    EXPECT_EQ(flushes.of(home / "made"), std::vector<test::DirFlushLog::Names>{{"f"}});
    EXPECT_EQ(flushes.of(home.path()), std::vector<test::DirFlushLog::Names>{{"made"}});
  }
  EXPECT_EQ(laid_unwaited, 1) << "no job ran with nobody waiting for it";
}

// What a killed round left beside the files of a round goes before it lays
// them; everything else that carries such a name, or lies where the round
// lays nothing, stays.
TEST(StaleTemporaries, OnlyOwnLeftoversInTheDirectoriesLaidIntoGo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to user 65534";
  TempDir home, outside;
  fs::create_directories(home / "a/b");
  fs::create_directory(home / "other");
  write_file(outside / "victim", "outside");
  fs::create_symlink(outside.path(), home / "out");
  fs::create_symlink("a", home / "alias");
  const std::string stale = temp_file_name("f", 3);
  struct Plant {
    std::string path;
    enum { File, OtherUser, Link, Directory } kind;
    bool removed;
  } plants[] = {
      {"a/" + stale, Plant::File, true},
      {"a/b/" + temp_file_name("g", 0), Plant::File, true},
      {temp_file_name("top", 5), Plant::File, true},
      {"a/" + temp_file_name("", 9), Plant::File, true},
      {"a/notes.tmp", Plant::File, false},
      {"a/.f.tandor-sync.tmp", Plant::File, false},
      {"a/" + stale + ".keep", Plant::File, false},
      {"a/" + temp_file_name("nobody", 4), Plant::OtherUser, false},
      {"a/" + temp_file_name("link", 5), Plant::Link, false},
      {"a/" + temp_file_name("dir", 6), Plant::Directory, false},
      {"other/" + stale, Plant::File, false},  // no file of the round there
      {"out/" + stale, Plant::File, false},    // beyond a link out of the home
  };
  for (const Plant& p : plants) {
    const std::string path = home / p.path;
    switch (p.kind) {
      case Plant::File: write_file(path, "left"); break;
      case Plant::OtherUser:
        write_file(path, "theirs");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
      case Plant::Link: fs::create_symlink(outside / "victim", path); break;
      case Plant::Directory: fs::create_directory(path); break;
    }
  }
  const std::vector<std::string> paths = {home / "a/f",   home / "a/b/g",   home / "top",
                                          home / "a/f",   home / "alias/h", home / "out/f",
                                          home / "gone/f"};
  EXPECT_EQ(remove_stale_temporaries(home.path(), paths), 4u);
  for (const Plant& p : plants)
    EXPECT_EQ(fs::exists(fs::symlink_status(home / p.path)), !p.removed) << p.path;
  EXPECT_EQ(read_file(outside / "victim"), "outside");
}

TEST(StaleTemporaries, ATemporaryBeingWrittenStays) {
  TempDir home;
  // Another round's leftover beside it goes.
  write_file(home / temp_file_name("f", UINT64_MAX), "left");
  auto writing = [&]() -> boost::asio::awaitable<std::vector<std::size_t>> {
    LayDown file = co_await LayDown::begin(home.path(), home / "f");
    co_await file.write("part");
    std::vector<std::size_t> seen = {temp_files(home.path()).size()};
    seen.push_back(remove_stale_temporaries(home.path(), {home / "f"}));
    seen.push_back(temp_files(home.path()).size());
    DownOutcome done = co_await file.finish(4, sha256_hex("part"), 0644);
    seen.push_back(done == DownOutcome::written());
    co_return seen;
  };
  // Two temporaries, one removed, the one being written kept and renamed.
  EXPECT_EQ(run(writing()), (std::vector<std::size_t>{2, 1, 1, 1}));
  EXPECT_EQ(read_file(home / "f"), "part");
  EXPECT_EQ(temp_files(home.path()), std::set<std::string>{});
}

TEST(LayDownFile, PermissionFailuresAsAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to user 65534";
  TempDir home;
  ::chmod(home.path().c_str(), 0755);
  fs::create_directory(home / "closed");  // root's, 0755: nobody may not write there
  ::chmod((home / "closed").c_str(), 0755);
  fs::create_directory(home / "open");
  ::chmod((home / "open").c_str(), 0777);
  struct Case {
    std::string path, expected;
  };
  const std::vector<Case> cases = {
      {"closed/new/f", "Permission denied (os error 13)"},  // the parent cannot be made
      {"closed/f", "Permission denied (os error 13)"},      // the temporary cannot be opened
      {"open/f", "written"},
  };
  for (const Case& c : cases) {
    std::string got = as_nobody([&] {
      DownOutcome o = lay(home.path(), home / c.path, {"x"}, "x");
      return o.kind == Kind::Written ? std::string("written") : o.text;
    });
    EXPECT_EQ(got, c.expected) << c.path;
  }
  EXPECT_FALSE(fs::exists(home / "closed/new"));
  EXPECT_EQ(read_file(home / "open/f"), "x");
}

}  // namespace
}  // namespace radu::sync
