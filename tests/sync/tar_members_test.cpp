// The check of a layer's tar stream on its way to tar, with GNU tar behind
// it: what GNU tar writes is laid exactly as tar alone lays it (owners,
// modes and times included), at any piece size, as root and as an
// unprivileged user; a member that would be laid or hard-linked through a
// parent leading out of the home (a link on disk, or one an earlier member
// lays) stops the stream; links that stay inside are followed; owners,
// modes and times are set through descriptors, never through a link a
// user swaps in meanwhile; headers the check cannot read as tar reads
// them are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "support/as_nobody.hpp"
#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/shell.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"
#include "sync/tar_members.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using test_support::as_nobody;
using test_support::outcome;
using test_support::read_file;
using test_support::shell;
using test_support::snapshot_tree;
using test_support::TarBuilder;
using test_support::TempDir;
using test_support::write_file;

// What reached tar and how the stream ended.
struct Fed {
  std::string passed;
  std::string text;  // "ok" or the refusal
};

Fed feed(MemberCheck& check, const std::string& stream, std::size_t piece) {
  Fed fed;
  const MemberCheck::Sink sink = [&](std::string_view bytes) -> Status {
    fed.passed.append(bytes);
    return {};
  };
  Status status;
  for (std::size_t at = 0; at < stream.size() && status; at += piece)
    status = check.feed(std::string_view(stream).substr(at, piece), sink);
  fed.text = outcome(status);
  if (check.refusal()) {
    EXPECT_EQ(check.refusal()->render(), fed.text);
  }
  return fed;
}

Fed feed(const std::string& home, const std::string& stream, std::size_t piece) {
  MemberCheck check(home);
  return feed(check, stream, piece);
}

// Lays `stream` into `home` as the archive-down round does: through the
// check into GNU tar, then the check's own part. "ok" or the first error.
std::string lay(const std::string& home, const std::string& stream, std::size_t piece) {
  MemberCheck check(home);
  Fed fed = feed(check, stream, piece);
  if (fed.text != "ok") return fed.text;
  const std::string file = home + "/../checked.tar";
  std::ofstream(file, std::ios::binary) << fed.passed;
  if (std::system(("tar -C '" + home + "' --numeric-owner -xf '" + file + "'").c_str()) != 0)
    return "tar failed";
  fs::remove(file);
  return outcome(check.finish());
}

// A directory that user 65534 owns and can reach.
void give_to_nobody(const std::string& dir) {
  ::chmod(dir.c_str(), 0755);
  ::chown(dir.c_str(), 65534, 65534);
}

// A tree with every kind GNU tar archives, odd modes, owners and times.
std::string made_by_gnu_tar(const std::string& source, const std::string& format) {
  write_file(source + "/d/f", "file", {.make_parents = true});
  write_file(source + "/ro/f", "read-only dir", {.make_parents = true});
  write_file(source + "/exe", "#!/bin/sh\n", {.make_parents = true});
  const std::string deep = std::string(120, 'n') + "/" + std::string(90, 'm');
  write_file(source + "/" + deep, "deep", {.make_parents = true});
  fs::create_directories(source + "/d/shared");
  fs::create_directories(source + "/sticky");
  fs::create_symlink("d/f", source + "/rel");
  fs::create_symlink("/nowhere/at/all", source + "/abs");
  fs::create_symlink("../outside-name", source + "/d/up");
  fs::create_hard_link(source + "/d/f", source + "/hard");
  ::mkfifo((source + "/pipe").c_str(), 0620);
  shell("cd '" + source + "' && chmod 0640 d/f && chmod 0750 d && chmod 02775 d/shared && " +
        "chmod 01777 sticky && chmod 04755 exe && chown -h 1234:5678 d/shared rel exe && " +
        "find . -exec touch -h -d '2021-02-03 04:05:06.789' {} + && chmod 0555 ro");
  return shell("tar -C '" + source + "' --format=" + format + " -cf - .");
}

TEST(MemberCheck, WhatGnuTarWritesIsLaidAsTarAloneLaysIt) {
  for (const std::string format : {"gnu", "posix"}) {
    TempDir source;
    const std::string stream = made_by_gnu_tar(source / "tree", format);
    TempDir alone;
    {
      const std::string file = source / "stream.tar";
      std::ofstream(file, std::ios::binary) << stream;
      shell("tar -C '" + alone.path() + "' --numeric-owner -xf '" + file + "'");
    }
    const auto expected = snapshot_tree(alone.path());
    ASSERT_TRUE(expected.contains("d/shared")) << format;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}, stream.size()}) {
      SCOPED_TRACE(format + " " + std::to_string(piece));
      TempDir parent;
      const std::string home = parent / "home";
      fs::create_directory(home);
      EXPECT_EQ(lay(home, stream, piece), "ok");
      EXPECT_EQ(snapshot_tree(home), expected);
    }
  }
}

TEST(MemberCheck, WhatGnuTarWritesIsLaidAsTarAloneLaysItForAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to user 65534";
  TempDir source;
  const std::string stream = made_by_gnu_tar(source / "tree", "gnu");
  const std::string file = source / "stream.tar";
  std::ofstream(file, std::ios::binary) << stream;
  give_to_nobody(source.path());
  TempDir alone, parent;
  give_to_nobody(alone.path());
  give_to_nobody(parent.path());
  const std::string home = parent / "home";
  fs::create_directory(home);
  give_to_nobody(home);
  shell("setpriv --reuid=65534 --regid=65534 --clear-groups tar -C '" + alone.path() +
        "' --numeric-owner -xf '" + file + "'");
  EXPECT_EQ(as_nobody([&] { return lay(home, stream, 512); }), "ok");
  EXPECT_EQ(snapshot_tree(home), snapshot_tree(alone.path()));
}

TEST(MemberCheck, OwnersModesAndTimesAreNeverSetThroughALinkSwappedInMeanwhile) {
  TempDir outside, parent;
  fs::create_directories(outside / "sub");
  ::chmod((outside / "sub").c_str(), 0700);
  const auto before = snapshot_tree(outside.path());
  const std::string home = parent / "home";
  fs::create_directory(home);
  const std::string stream =
      TarBuilder().dir("u/", 0777).dir("u/sub/", 0777).symlink("u/sub/l", "x").finish();
  MemberCheck check(home);
  Fed fed = feed(check, stream, 512);
  ASSERT_EQ(fed.text, "ok");
  ASSERT_TRUE(fs::is_directory(home + "/u/sub"));
  // The home's user swaps the directory for a link out between tar's end
  // and the metadata.
  fs::rename(home + "/u", home + "/u-was");
  fs::create_directory_symlink(outside.path(), home + "/u");
  EXPECT_EQ(outcome(check.finish()), "cannot lay u/sub/l: parent directory leads outside the home");
  EXPECT_EQ(snapshot_tree(outside.path()), before);

  MemberCheck dirs_only(home);
  fs::remove(home + "/u");
  ASSERT_EQ(feed(dirs_only, TarBuilder().dir("u/", 0777).dir("u/sub/", 0777).finish(), 512).text,
            "ok");
  fs::rename(home + "/u", home + "/u-was-2");
  fs::create_directory_symlink(outside.path(), home + "/u");
  EXPECT_EQ(outcome(dirs_only.finish()),
            "cannot set the owner, mode and times of u/sub: parent directory leads outside the "
            "home");
  EXPECT_EQ(snapshot_tree(outside.path()), before);
}

TEST(MemberCheck, MembersReachedThroughParentsOutsideTheHomeStopTheStream) {
  TempDir outside;
  fs::create_directory(outside / "dir");
  write_file(outside / "dir/victim", "secret", {.make_parents = true});

  struct Case {
    std::string name;
    // Prepares the home (links on disk) and the stream up to the member
    // that matters, then adds that member.
    std::function<void(const std::string& home, TarBuilder&)> before;
    std::function<void(TarBuilder&)> member;
    std::string refusal;  // "" when the stream is laid
    std::string laid{};   // for a stream that is laid: a file it lays, and its content
    std::string content{};
  };
  const std::string out = outside / "dir";
  auto disk_link = [out](const std::string& home, TarBuilder&) {
    fs::create_directory_symlink(out, home + "/evil");
  };
  auto stream_link = [out](const std::string&, TarBuilder& t) { t.symlink("evil", out); };
  const std::vector<Case> cases = {
      {"link in the stream, member beneath", stream_link,
       [](TarBuilder& t) { t.file("evil/pwned", "x"); },
       "evil/pwned: parent directory leads outside the home"},
      {"link in the stream, hard link through", stream_link,
       [](TarBuilder& t) { t.hard_link("h", "evil/victim"); },
       "h: parent directory leads outside the home"},
      {"link on disk, member beneath", disk_link, [](TarBuilder& t) { t.file("evil/pwned", "x"); },
       "evil/pwned: parent directory leads outside the home"},
      {"link on disk, deeper member beneath", disk_link, [](TarBuilder& t) { t.dir("evil/sub/"); },
       "evil/sub: parent directory leads outside the home"},
      {"link on disk, hard link through", disk_link,
       [](TarBuilder& t) { t.hard_link("h", "evil/victim"); },
       "h: parent directory leads outside the home"},
      {"relative link climbing out",
       [](const std::string&, TarBuilder& t) {
         t.dir("a/");
         t.symlink("a/up", "../..");
       },
       [](TarBuilder& t) { t.file("a/up/x", "x"); },
       "a/up/x: parent directory leads outside the home"},
      {"link on disk to a link in the stream",
       [out](const std::string& home, TarBuilder& t) {
         fs::create_symlink("hop", home + "/first");
         t.symlink("hop", out);
       },
       [](TarBuilder& t) { t.file("first/x", "x"); },
       "first/x: parent directory leads outside the home"},
      {"long name beneath a link", stream_link,
       [](TarBuilder& t) { t.file("evil/" + std::string(150, 'l'), "x"); },
       "evil/" + std::string(150, 'l') + ": parent directory leads outside the home"},
      {"pax path beneath a link", stream_link,
       [](TarBuilder& t) {
         t.pax({{"path", "evil/pwned"}});
         t.file("innocent", "x");
       },
       "evil/pwned: parent directory leads outside the home"},
      {"absolute name", nullptr, [](TarBuilder& t) { t.file("/etc/x", "x"); },
       "/etc/x: parent directory leads outside the home"},
      {"name climbing out", nullptr, [](TarBuilder& t) { t.file("a/../../x", "x"); },
       "a/../../x: parent directory leads outside the home"},
      {"hard link to an absolute path", nullptr,
       [](TarBuilder& t) { t.hard_link("h", "/etc/passwd"); },
       "h: parent directory leads outside the home"},
      {"device node", nullptr, [](TarBuilder& t) { t.member('4', "disk", {}, {}, 0666); },
       "disk: a device node is not laid into the home"},
      {"unknown member type", nullptr, [](TarBuilder& t) { t.member('V', "label", {}, {}, 0); },
       "label: tar member type 'V' cannot be checked"},
      {"link holding data", nullptr,
       [](TarBuilder& t) { t.member('2', "l", "target", "hidden", 0777); },
       "l: tar member of this type holds data"},
      {"sparse pax keys", nullptr,
       [](TarBuilder& t) {
         t.pax({{"GNU.sparse.size", "9"}});
       },
       "tar stream: tar extended header \"GNU.sparse.size\" cannot be checked at byte 0"},
      {"global pax path", nullptr,
       [](TarBuilder& t) {
         t.pax({{"path", "x"}}, 'g');
       },
       "tar stream: tar extended header \"path\" cannot be checked at byte 0"},
      {"directory over a link on disk", disk_link, [](TarBuilder& t) { t.dir("evil/"); },
       "evil: parent directory leads outside the home"},
      {"directory over a link in the stream", stream_link, [](TarBuilder& t) { t.dir("evil/"); },
       "evil: parent directory leads outside the home"},
      // A hard link that tar fails to lay leaves the link on disk in place.
      {"failed hard link over a link on disk", disk_link,
       [](TarBuilder& t) {
         t.hard_link("evil", "missing");
         t.file("evil/x", "x");
       },
       "evil/x: parent directory leads outside the home"},
      // What stays inside the home is laid, through its links.
      {"links inside the home",
       [](const std::string&, TarBuilder& t) {
         t.dir("notes/");
         t.symlink("docs", "notes/");
       },
       [](TarBuilder& t) {
         t.file("docs/a", "a");
         t.hard_link("h", "docs/a");
       },
       "", "notes/a", "a"},
      {"absolute link into the home",
       [](const std::string& home, TarBuilder& t) {
         fs::create_directory(home + "/notes");
         t.symlink("docs", home + "/notes");
       },
       [](TarBuilder& t) { t.file("docs/" + std::string(150, 'a'), "long"); }, "",
       "notes/" + std::string(150, 'a'), "long"},
      {"link inside on disk replaced by a directory",
       [](const std::string& home, TarBuilder&) {
         fs::create_directory(home + "/notes");
         fs::create_directory_symlink("notes", home + "/docs");
       },
       [](TarBuilder& t) {
         t.dir("docs/");
         t.file("docs/x", "x");
       },
       "", "docs/x", "x"},
      {"dangling link to a name inside", nullptr,
       [](TarBuilder& t) {
         t.symlink("later", "not-yet");
         t.file("later/x", "x");
       },
       "", "not-yet/x", "x"},
      {"file replacing a link of the same stream", nullptr,
       [](TarBuilder& t) {
         t.symlink("l", "elsewhere");
         t.file("l", "file wins");
       },
       "", "l", "file wins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{8192}}) {
      TempDir parent;
      const std::string home = parent / "home";
      fs::create_directory(home);
      TarBuilder t;
      if (c.before) c.before(home, t);
      c.member(t);
      const std::string stream = t.finish();
      const std::string laid = lay(home, stream, piece);
      if (c.refusal.empty()) {
        EXPECT_EQ(laid, "ok") << piece;
        EXPECT_EQ(read_file(home + "/" + c.laid), c.content) << piece;
        EXPECT_FALSE(fs::is_symlink(home + "/" + c.laid)) << piece;
      } else {
        EXPECT_EQ(laid, c.refusal) << piece;
      }
    }
  }
  EXPECT_EQ(shell("ls -A '" + outside.path() + "/dir'"), "victim\n");
}

TEST(MemberCheck, HeadersThatDoNotReadAreRefusedWithTheirPlace) {
  TempDir home;
  TarBuilder t;
  t.file("a", std::string(600, 'a'));
  const std::size_t second = t.bytes().size();
  t.file("b", "b");
  std::string damaged = t.finish();
  damaged[second + 3] ^= 1;  // the name of "b", under an unchanged checksum
  Fed fed = feed(home.path(), damaged, 512);
  EXPECT_EQ(fed.text,
            "tar stream: tar header checksum does not match at byte " + std::to_string(second));
  EXPECT_EQ(fed.passed, damaged.substr(0, second));

  std::string bad_size = TarBuilder().file("c", "c").finish();
  bad_size.replace(124, 12, "12x456701234");
  // The checksum is made good again: only the size field is wrong.
  bad_size.replace(148, 8, "        ");
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(bad_size[i]);
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  bad_size.replace(148, 8, std::string(digits, 6) + std::string("\0 ", 2));
  fed = feed(home.path(), bad_size, 4096);
  EXPECT_EQ(fed.text, "tar stream: tar header size cannot be read at byte 0");
  EXPECT_EQ(fed.passed, "");
}

TEST(MemberCheck, AMemberHasOneExtendedHeaderOfBoundedSize) {
  TempDir home;
  struct Case {
    std::string name;
    std::function<void(TarBuilder&)> before;  // the extended headers before "a"
    std::string refusal;                      // after "tar stream: "
  };
  const std::string big(1 << 20, 'c');
  const std::vector<Case> cases = {
      {"too large",
       [&](TarBuilder& t) {
         t.pax({{"comment", big}});
       },
       "tar extended header is too large at byte 0"},
      {"two pax headers",
       [](TarBuilder& t) {
         t.pax({{"comment", "one"}}).pax({{"comment", "two"}});
       },
       "tar member has more than one extended header at byte 1024"},
      {"pax and long name",
       [](TarBuilder& t) {
         t.pax({{"comment", "one"}}).member('L', "././@LongLink", {}, "n", 0);
       },
       "tar member has more than one extended header at byte 1024"},
      {"two long names",
       [](TarBuilder& t) {
         t.member('L', "././@LongLink", {}, std::string("n\0", 2), 0);
         t.member('L', "././@LongLink", {}, std::string("m\0", 2), 0);
       },
       "tar member has more than one extended header at byte 1024"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TarBuilder t;
    c.before(t);
    t.file("a", "a");
    Fed fed = feed(home.path(), t.finish(), 65536);
    EXPECT_EQ(fed.text, "tar stream: " + c.refusal);
    EXPECT_EQ(fed.passed, "");
  }
  // A long name and a long link together are one member's headers, as GNU
  // tar writes them for a hard link.
  TarBuilder t;
  const std::string target(120, 'f');
  t.file(target, "x");
  t.member('K', "././@LongLink", {}, target + '\0', 0);
  t.hard_link(std::string(130, 'h'), target.substr(0, 100));
  Fed fed = feed(home.path(), t.finish(), 65536);
  EXPECT_EQ(fed.text, "ok");
}

TEST(MemberCheck, NothingPastTheEndOfTheArchiveIsReadOrHandedOn) {
  TempDir home;
  fs::create_directory_symlink("/", home / "evil");
  // After the end-of-archive block tar reads no header: the bytes there are
  // neither checked nor handed to tar, which is handed its own end.
  const std::string first = TarBuilder().file("a", "a").finish();
  const std::string stream = first + TarBuilder().file("evil/x", "x").finish();
  MemberCheck check(home.path());
  Fed fed = feed(check, stream, 700);
  EXPECT_EQ(fed.text, "ok");
  EXPECT_EQ(fed.passed, first);
}

}  // namespace
}  // namespace radu::sync
