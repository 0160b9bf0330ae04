// The check of a tar stream that stands in for the kernel's confinement of
// tar: streams of GNU tar pass whole at any piece size; a member that would
// be laid or hard-linked through a parent leading out of the home (a link
// on disk, or one an earlier member lays) stops the stream right before its
// header; links that stay inside pass; headers the check cannot read as tar
// reads them are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/files.hpp"
#include "support/outcome.hpp"
#include "support/shell.hpp"
#include "support/tar_builder.hpp"
#include "support/temp_dir.hpp"
#include "sync/tar_members.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using test_support::outcome;
using test_support::shell;
using test_support::TarBuilder;
using test_support::TempDir;
using test_support::write_file;

// What reached tar and how the stream ended.
struct Fed {
  std::string passed;
  std::string text;  // "ok" or the refusal
};

Fed feed(const std::string& home, const std::string& stream, std::size_t piece) {
  MemberCheck check(home);
  Fed fed;
  const MemberCheck::Sink sink = [&](std::string_view bytes) -> Status {
    fed.passed.append(bytes);
    return {};
  };
  Status status;
  for (std::size_t at = 0; at < stream.size() && status; at += piece)
    status = check.feed(std::string_view(stream).substr(at, piece), sink);
  fed.text = outcome(status);
  if (check.refusal()) EXPECT_EQ(check.refusal()->render(), fed.text);
  return fed;
}

TEST(MemberCheck, GnuTarStreamsPassWholeAtAnyPieceSize) {
  TempDir source, home;
  write_file(source / "notes/a", "a", {.make_parents = true});
  write_file(source / "-starts-with-dash", "d", {.make_parents = true});
  const std::string deep = std::string(120, 'n') + "/" + std::string(90, 'm');
  write_file(source / deep, "deep", {.make_parents = true});
  fs::create_symlink("notes", source / "docs");
  fs::create_symlink("/nowhere/at/all", source / "dangling");
  fs::create_hard_link(source / "notes/a", source / "hard");
  for (const std::string format : {"gnu", "posix"}) {
    const std::string stream =
        shell("tar -C '" + source.path() + "' --format=" + format + " -cf - .");
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{512}, stream.size()}) {
      Fed fed = feed(home.path(), stream, piece);
      EXPECT_EQ(fed.text, "ok") << format << " " << piece;
      EXPECT_EQ(fed.passed, stream) << format << " " << piece;
    }
  }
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
    std::string refusal;  // "" when the stream passes whole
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
       "evil/sub/: parent directory leads outside the home"},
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
       "tar stream: tar extended header \"GNU.sparse.size\" cannot be checked"},
      {"global pax path", nullptr,
       [](TarBuilder& t) {
         t.pax({{"path", "x"}}, 'g');
       },
       "tar stream: tar extended header \"path\" cannot be checked"},
      // What stays inside the home passes.
      {"links inside the home",
       [](const std::string&, TarBuilder& t) {
         t.dir("notes/");
         t.symlink("docs", "notes/");
       },
       [](TarBuilder& t) {
         t.file("docs/a", "a");
         t.hard_link("h", "docs/a");
       },
       ""},
      {"absolute link into the home",
       [](const std::string& home, TarBuilder& t) {
         fs::create_directory(home + "/notes");
         t.symlink("docs", home + "/notes");
       },
       [](TarBuilder& t) { t.file("docs/a", "a"); }, ""},
      {"link on disk replaced by a directory", disk_link,
       [](TarBuilder& t) {
         t.dir("evil/");
         t.file("evil/x", "x");
       },
       ""},
      {"link in the stream replaced by a directory", stream_link,
       [](TarBuilder& t) {
         t.dir("evil/");
         t.file("evil/x", "x");
       },
       ""},
      {"dangling link to a name inside", nullptr,
       [](TarBuilder& t) {
         t.symlink("later", "not-yet");
         t.file("later/x", "x");
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    TarBuilder t;
    if (c.before) c.before(home.path(), t);
    const std::size_t before = t.bytes().size();
    c.member(t);
    const std::string stream = t.finish();
    for (std::size_t piece : {std::size_t{1}, std::size_t{100}, std::size_t{8192}}) {
      Fed fed = feed(home.path(), stream, piece);
      if (c.refusal.empty()) {
        EXPECT_EQ(fed.text, "ok");
        EXPECT_EQ(fed.passed, stream);
      } else {
        EXPECT_EQ(fed.text, c.refusal) << piece;
        // Everything before the refused member's first header and nothing of it.
        EXPECT_LE(fed.passed.size(), t.bytes().size());
        EXPECT_GE(fed.passed.size(), before);
        EXPECT_EQ(fed.passed, stream.substr(0, fed.passed.size()));
        EXPECT_EQ(fed.passed.size() % 512, 0u);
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

TEST(MemberCheck, NothingIsCheckedPastTheEndOfTheArchive) {
  TempDir home;
  fs::create_directory_symlink("/", home / "evil");
  // After the end-of-archive block tar reads no header: bytes there pass.
  const std::string stream =
      TarBuilder().file("a", "a").finish() + TarBuilder().file("evil/x", "x").finish();
  Fed fed = feed(home.path(), stream, 700);
  EXPECT_EQ(fed.text, "ok");
  EXPECT_EQ(fed.passed, stream);
}

}  // namespace
}  // namespace radu::sync
