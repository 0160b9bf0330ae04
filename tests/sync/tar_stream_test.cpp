// The strict reading of a layer's tar stream and the stream written for
// tar from it, against GNU tar itself: over archives GNU tar writes (gnu
// and pax formats, with every kind of member and odd names, modes, owners
// and times), the hostile forms on which a second reading once differed,
// and mutations of both, the members the reading accepts are exactly what
// GNU tar lists of the stream written from them, and for what GNU tar
// wrote, what it lists of the original.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/shell.hpp"
#include "support/tar_builder.hpp"
#include "support/tar_listing.hpp"
#include "support/temp_dir.hpp"
#include "sync/tar_stream.hpp"

namespace radu::sync {
namespace {

namespace fs = std::filesystem;
using test_support::gnu_tar_listing;
using test_support::listing_difference;
using test_support::listing_of;
using test_support::read_tar;
using test_support::shell;
using test_support::TarBuilder;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_tar;

// A tree with what a home may hold: long names and link targets, hard and
// symbolic links (one to a path outside, as a value), an empty directory,
// odd modes and owners, UTF-8 and newline names, times before 1970 (one
// with a fraction) and in 2100 on files, directories and links.
void make_tree(const std::string& root) {
  const std::string deep = std::string(120, 'l') + "/" + std::string(90, 'n');
  write_file(root + "/" + deep, "deep", {.make_parents = true});
  write_file(root + "/d/f", "file", {.make_parents = true});
  write_file(root + "/zero", "no access", {.make_parents = true});
  write_file(root + "/suid", "#!/bin/sh\n", {.make_parents = true});
  write_file(root + "/\xc3\xbc.txt", "utf-8", {.make_parents = true});
  write_file(root + "/new\nline", "newline", {.make_parents = true});
  write_file(root + "/old1950", "old", {.make_parents = true});
  write_file(root + "/half1950", "half", {.make_parents = true});
  write_file(root + "/far2100", "far", {.make_parents = true});
  fs::create_directories(root + "/empty");
  fs::create_directories(root + "/d1965");
  fs::create_hard_link(root + "/d/f", root + "/hard");
  fs::create_hard_link(root + "/" + deep, root + "/" + std::string(110, 'h'));
  fs::create_symlink("/etc/passwd", root + "/abs");
  fs::create_symlink("/outside/" + std::string(150, 't'), root + "/longlink");
  fs::create_symlink("d/f", root + "/l1969");
  shell("cd '" + root + "' && chmod 000 zero && chmod 4755 suid && " +
        "chown -h 1234:5678 d d/f abs && " + "touch -h -d '1950-01-01 00:00:00' old1950 && " +
        "touch -h -d '1950-06-01 12:00:00.5' half1950 && " +
        "touch -h -d '1965-03-04 05:06:07' d1965 && " +
        "touch -h -d '1969-12-31 23:59:59' l1969 && " +
        "touch -h -d '2100-01-01 00:00:00' far2100");
}

// A pax header of records given without their lengths ("<key>=<value>\n",
// taken as they stand, blanks and NULs included), each length then counted.
std::string raw_pax(const std::vector<std::string>& bodies) {
  std::string records;
  for (const std::string& body : bodies) {
    std::size_t length = body.size() + 2;
    while (std::to_string(length).size() + 1 + body.size() != length) ++length;
    records += std::to_string(length) + " " + body;
  }
  return TarBuilder().member('x', "PaxHeaders/x", {}, records, 0644).bytes();
}

// `stream` with the bytes of header `at` from `offset` replaced, its
// checksum written again when `reseal`.
std::string patched(std::string stream, std::size_t at, std::size_t offset,
                    const std::string& bytes, bool reseal = true) {
  stream.replace(at + offset, bytes.size(), bytes);
  if (!reseal) return stream;
  std::string block = stream.substr(at, 512);
  block.replace(148, 8, std::string(8, ' '));
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%06o", sum);
  stream.replace(at + 148, 8, std::string(digits, 6) + std::string("\0 ", 2));
  return stream;
}

struct Hostile {
  std::string name;
  std::string stream;
  std::string refusal;
};

// The forms on which a second reading of the same bytes once differed from
// GNU tar's, each beneath a link "x" that an earlier member lays.
std::vector<Hostile> hostile_streams() {
  const std::string link = TarBuilder().symlink("x", "/outside").bytes();
  const std::string end(1024, '\0');
  const std::string file = TarBuilder().file("innocent", "pwned").bytes();
  std::vector<Hostile> out;
  out.push_back({"two blanks after a pax length",
                 link + raw_pax({" path=x/rootdir/f\n"}) + file + end,
                 "tar stream: tar extended header cannot be read at byte 512"});
  out.push_back(
      {"NUL inside an earlier pax key",
       link + raw_pax({std::string("com\0ment=ab\n", 12), "path=x/rootdir\n"}) + file + end,
       "tar stream: tar extended header cannot be read at byte 512"});
  out.push_back({"two pax headers in a row",
                 link + raw_pax({"path=x/rootdir\n"}) + raw_pax({"path=harmless\n"}) + file + end,
                 "tar stream: tar member has more than one extended header at byte 1536"});
  out.push_back({"a file named with a trailing slash",
                 link + TarBuilder().file("x/", "").bytes() + end,
                 "x/: a name ending in \"/\" names a directory only"});
  {
    std::string s = link + TarBuilder().file("x/f", "data").bytes() + end;
    std::string block = s.substr(512, 512);
    block.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : block) sum += c;
    std::string base256(8, '\0');
    base256[0] = static_cast<char>(0x80);
    base256[6] = static_cast<char>(sum >> 8);
    base256[7] = static_cast<char>(sum & 0xff);
    out.push_back({"a base-256 checksum", patched(s, 512, 148, base256, false),
                   "tar stream: tar header checksum does not match at byte 512"});
  }
  {
    std::string size(12, '\0');
    size[0] = static_cast<char>(0x80);
    size[4] = static_cast<char>(0x80);  // 2^63
    out.push_back({"a size of 2^63 in base-256", patched(link + file + end, 512, 124, size),
                   "tar stream: tar header size cannot be read at byte 512"});
  }
  out.push_back({"a pax size past 2^63 - 1 over a size of 0",
                 link + raw_pax({"size=9223372036854775808\n"}) +
                     TarBuilder().file("x/f", "").bytes() + std::string(512, 'A') + end,
                 "tar stream: tar extended header cannot be read at byte 512"});
  return out;
}

// The reading and GNU tar agree on what was accepted: the stream written
// from the members read lists in GNU tar as they read, and reads back the
// same.
void expect_agreement(const std::string& stream) {
  const auto read = read_tar(stream);
  const std::string written = write_tar(read.members);
  bool failed = false;
  EXPECT_EQ(listing_difference(gnu_tar_listing(written, false, &failed), listing_of(read.members)),
            "");
  EXPECT_FALSE(failed);
  const auto again = read_tar(written);
  EXPECT_EQ(again.refusal, "");
  EXPECT_TRUE(again.members == read.members);
}

TEST(TarStream, WhatGnuTarWritesReadsAsGnuTarReadsIt) {
  TempDir source;
  make_tree(source / "tree");
  for (const std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const std::string stream =
        shell("tar -C '" + (source / "tree") + "' --format=" + format + " -cf - .");
    for (std::size_t piece : {std::size_t{1}, std::size_t{511}, std::size_t{1} << 20}) {
      const auto read = read_tar(stream, piece);
      EXPECT_EQ(read.refusal, "") << piece;
      EXPECT_EQ(listing_difference(gnu_tar_listing(stream, true), listing_of(read.members)), "")
          << piece;
    }
    expect_agreement(stream);
  }
}

TEST(TarStream, HostileFormsAreRefusedWhereTheyStand) {
  for (const Hostile& h : hostile_streams()) {
    SCOPED_TRACE(h.name);
    const auto read = read_tar(h.stream);
    EXPECT_EQ(read.refusal, h.refusal);
    // Only the link before the bad member was read.
    ASSERT_EQ(read.members.size(), 1u);
    EXPECT_EQ(read.members[0].member.name, "x");
    expect_agreement(h.stream);
  }
}

TEST(TarStream, NumbersReadAsGnuTarWritesThem) {
  struct Case {
    std::string name;
    std::size_t offset;
    std::string field;
    std::string expected;  // the member's time, size or owner, or the refusal
  };
  auto b256 = [](unsigned char first, std::initializer_list<unsigned char> tail, std::size_t n) {
    std::string f(n, static_cast<char>(first == 0xff ? 0xff : 0));
    f[0] = static_cast<char>(first);
    std::size_t i = n - tail.size();
    for (unsigned char c : tail) f[i++] = static_cast<char>(c);
    return f;
  };
  const std::vector<Case> cases = {
      {"octal time", 136, std::string("00000000001\0", 12), "time 1"},
      {"spaces then octal", 136, std::string("         17 ", 12), "time 15"},
      {"negative base-256 time", 136, b256(0xff, {0xdb, 0x29, 0x1d, 0xc0}, 12), "time -618062400"},
      {"base-256 size", 124, b256(0x80, {0x01, 0x00}, 12), "size 256"},
      {"base-256 owner", 108, b256(0x80, {0x00, 0x20, 0x00, 0x00}, 8), "uid 2097152"},
      {"negative owner", 108, b256(0xff, {0xfe}, 8), "f: tar header owner cannot be read"},
      {"digit after garbage", 136, std::string("0000000001x\0", 12),
       "f: tar header time cannot be read"},
      {"no digits", 136, std::string(12, ' '), "f: tar header time cannot be read"},
      {"base-256 mode", 100, b256(0x80, {0x01, 0xa4}, 8), "f: tar header mode cannot be read"},
      {"negative size", 124, b256(0xff, {0xfe}, 12),
       "tar stream: tar header size cannot be read at byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(256, 'd');
    std::string stream = TarBuilder().file("f", c.name == "base-256 size" ? data : "").finish();
    stream = patched(stream, 0, c.offset, c.field);
    const auto read = read_tar(stream);
    std::string got = read.refusal;
    if (got.empty() && read.members.size() == 1) {
      const TarMember& m = read.members[0].member;
      if (c.offset == 136) got = "time " + std::to_string(m.mtime.tv_sec);
      if (c.offset == 124) got = "size " + std::to_string(m.size);
      if (c.offset == 108) got = "uid " + std::to_string(m.uid);
    }
    EXPECT_EQ(got, c.expected);
    expect_agreement(stream);
  }
}

TEST(TarStream, NamesAreNormalisedOnce) {
  struct Case {
    std::string raw;
    char type;
    std::string expected;  // the name read, or the refusal
  };
  const std::vector<Case> cases = {
      {"./a//b/./c", '0', "a/b/c"},
      {"dir/", '5', "dir"},
      {"./", '5', ""},
      {"file/", '0', "file/: a name ending in \"/\" names a directory only"},
      {"/etc/x", '0', "/etc/x: parent directory leads outside the home"},
      {"a/../../x", '0', "a/../../x: parent directory leads outside the home"},
      {".", '0', ".: cannot be laid over the home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto read = read_tar(TarBuilder().member(c.type, c.raw, {}, {}, 0755).finish());
    EXPECT_EQ(read.refusal.empty() ? read.members.at(0).member.name : read.refusal, c.expected);
  }
}

TEST(TarStream, MutationsReadAsGnuTarListsWhatWasWrittenOfThem) {
  TempDir source;
  make_tree(source / "tree");
  std::vector<std::string> corpus;
  for (const std::string format : {"gnu", "pax"})
    corpus.push_back(shell("tar -C '" + (source / "tree") + "' --format=" + format + " -cf - ."));
  for (const Hostile& h : hostile_streams()) corpus.push_back(h.stream);
  // Changes to the first headers: type flags, sizes, names, magic and
  // checksum bytes, resealed or not, and cuts at and inside blocks.
  struct Mutation {
    std::size_t offset;
    std::string bytes;
    bool reseal;
  };
  const std::vector<Mutation> mutations = {
      {156, "x", true}, {156, "L", true},    {156, "g", true},    {156, "5", true},
      {156, "1", true}, {156, "2", true},    {156, "V", true},    {156, std::string("\0", 1), true},
      {124, "7", true}, {129, "1", true},    {135, " ", true},    {0, "/", true},
      {99, "/", true},  {257, "X", true},    {263, "0", true},    {148, "0", false},
      {100, "9", true}, {136, "\x80", true}, {136, "\xff", true}, {345, "pre", true},
  };
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    const std::string& stream = corpus[i];
    for (std::size_t header : {std::size_t{0}, std::size_t{512}, std::size_t{1024}}) {
      if (header + 512 > stream.size()) continue;
      for (const Mutation& m : mutations) {
        SCOPED_TRACE("archive " + std::to_string(i) + " header " + std::to_string(header) +
                     " offset " + std::to_string(m.offset));
        expect_agreement(patched(stream, header, m.offset, m.bytes, m.reseal));
      }
    }
    for (std::size_t cut : {std::size_t{100}, std::size_t{512}, std::size_t{1500}}) {
      if (cut >= stream.size()) continue;
      SCOPED_TRACE("archive " + std::to_string(i) + " cut at " + std::to_string(cut));
      expect_agreement(stream.substr(0, cut));
    }
  }
}

}  // namespace
}  // namespace radu::sync
